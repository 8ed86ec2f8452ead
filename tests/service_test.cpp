#include <gtest/gtest.h>
#include "support/serviceProcess.h"
using namespace qp::test;
TEST(Smoke, Health) {
    ServiceProcess s;
    auto a = s.get("/health");
    EXPECT_EQ(a.status, 200);
}
