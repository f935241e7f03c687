#pragma once
// The scrubber of outside text: removes tokens, passwords and Authorization values wherever text leaves the program
// or is written down (every log line, crash and error reports). Only the secret goes; the words around it stay.
#include <string>
#include <string_view>

namespace kelvaro::scrub {

// The text with every credential replaced by "[Filtered]": the values registered with add_secret, JSON Web Tokens,
// the credential after an authorization scheme ("Bearer abc") and the value of every key whose name marks a
// credential. An unquoted value ends at white space, so a password written as prose ("my password is abc") or the
// part after a space of an unquoted password is not recognised.
std::string text(std::string_view text);

// Makes a credential value known to the scrubber, so it is removed wherever it appears (the credential code calls it
// whenever it reads or stores a token pair). Values shorter than six bytes are ignored. Thread-safe.
void add_secret(std::string_view secret);

// Whether a key's name marks a credential ("token", "password", "authorization", ... in any letter case).
bool sensitive_key(std::string_view key);

}  // namespace kelvaro::scrub
