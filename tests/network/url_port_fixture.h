// A test that opens a URL as COM1 (and leaves the environment as it was).
#pragma once

#include "kestrel.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace nettest {

// Tests that open a URL as COM1.
class UrlPortTest : public ::testing::Test {
  protected:
    void TearDown() override { unsetenv("KESTREL_COM1"); }
    int32_t open_url(const std::string& url, uint32_t rate = 9600) {
        setenv("KESTREL_COM1", url.c_str(), 1);
        return PortOpen(0, rate);
    }
};

} // namespace nettest
