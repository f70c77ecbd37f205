#pragma once
// Throw-away certificates for the TLS test servers.
//
// `make_test_certs()` makes a fresh CA ("ostrel test CA") and a server
// certificate for 127.0.0.1 and localhost signed by it, both with P-256 keys,
// valid from an hour ago for a day; all in PEM. `write_temp_file` puts a PEM
// (or anything else) in a new file named from a mkstemp template, for clients
// that want a CA file; the caller unlinks it. Both throw std::runtime_error
// on failure.
//
//   test_support::TestCerts certs = test_support::make_test_certs();
//   std::string ca_path = test_support::write_temp_file("/tmp/my-ca-XXXXXX", certs.ca.cert);

#include <string>
#include <string_view>

namespace test_support {

struct Pem {
  std::string cert;
  std::string key;
};

struct TestCerts {
  Pem ca;
  Pem server;
};

TestCerts make_test_certs();

std::string write_temp_file(std::string path_template, std::string_view contents);

}  // namespace test_support
