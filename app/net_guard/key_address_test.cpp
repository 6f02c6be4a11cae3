#include "app/net_guard/key_address.hpp"

#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

TEST(KeyMayTravelTo, HttpsAnywherePlainHttpOnlyToThisMachineOrAPrivateAddress) {
  const struct {
    const char* base;
    bool allowed;
  } cases[] = {
      {"https://api.example.com/v1", true},
      {"HTTPS://api.example.com", true},
      {"http://127.0.0.1:8000", true},
      {"http://127.9.9.9/v1", true},
      {"http://localhost:1234/v1", true},
      {"http://LOCALHOST.", true},
      {"http://box.localhost:80", true},
      {"http://10.0.0.5:8000/api", true},
      {"http://172.16.3.4", true},
      {"http://192.168.1.20:11434", true},
      {"http://100.64.0.7", true},
      {"http://169.254.1.1", true},
      {"http://[::1]:8080/v1", true},
      {"http://[fd00::5]", true},
      {"http://[fe80::1]", true},
      {"  http://127.0.0.1:1  ", true},
      // Off this machine and its networks the key would be readable on the way.
      {"http://api.example.com/v1", false},
      {"HTTP://api.example.com", false},
      {"http://8.8.8.8:80", false},
      {"http://[2001:4860::8888]", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1.nip.io", false},
      // Only a plainly named host passes.
      {"http://user@127.0.0.1/", false},
      {"http://127.0.0.1@api.example.com/", false},
      {"http://[::1", false},
      {"http://[::1]x/", false},
      {"http://", false},
      {"http:///v1", false},
      // Neither http nor https.
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:8000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(key_may_travel_to(c.base), c.allowed) << c.base;
}

}  // namespace
}  // namespace kovrin::app
