#pragma once
// A CA bundle file (PEM certificates, as the system's ca-certificates.crt) looked up per subject instead of read
// whole into a store. The store then holds only the roots its connections were verified against, one or two,
// instead of every root of the bundle (some 140 certificates, 0.7 MB, for as long as the program runs).
#include <string>

#include <openssl/types.h>

namespace kelvaro::http {

// Adds `file` to `store` as a lookup: the file is read once now to learn which subjects it holds (and nothing of
// it is kept but their hashes); when a verification asks the store for a certificate of one of those subjects,
// the file is read again and every certificate of that subject is added to the store. The store trusts what it
// would trust with the whole file loaded; CRLs in the file are not read (the program checks no revocation
// lists). False when the file cannot be read, holds a certificate that does not parse, or holds none.
bool add_bundle_lookup(X509_STORE* store, const std::string& file);

}  // namespace kelvaro::http
