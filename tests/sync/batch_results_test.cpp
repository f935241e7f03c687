#include "sync/batch_results.hpp"
