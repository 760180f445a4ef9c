// The throw-away certificate authority and server certificates of the TLS
// tests (made by tests/peers/make_certificates.sh into a folder of the test),
// and the library pointed at that authority while a test holds them.
#pragma once
#include <cstdio>
#include <string>

#include "net/tls_layer.h"

namespace ferlo::test {

class TestCertificates {
 public:
  // Makes them in folder; Ready() tells whether that worked, Why() why not.
  explicit TestCertificates(const std::string& folder) : folder_(folder) {
    const std::string command = std::string("/bin/bash '") + FERLO_TEST_PEERS + "/make_certificates.sh' '" + folder +
                                "' 2>&1";
    if (FILE* p = popen(command.c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof line, p)) why_ += line;
      pclose(p);
    }
    while (!why_.empty() && (why_.back() == '\n' || why_.back() == '\r')) why_.pop_back();
    ready_ = why_ == "READY";
    if (ready_) previous_ = SetTLSAuthorityFile(folder + "/ca.pem");
  }
  ~TestCertificates() {
    if (ready_) SetTLSAuthorityFile(previous_);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }
  // name is good, other, expired or stranger.
  std::string Cert(const std::string& name) const { return folder_ + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return folder_ + "/" + name + ".key"; }
  std::string Authority() const { return folder_ + "/ca.pem"; }

 private:
  std::string folder_, why_, previous_;
  bool ready_ = false;
};

}  // namespace ferlo::test
