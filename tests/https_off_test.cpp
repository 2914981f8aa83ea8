// A build without HTTPS (-DIC_HTTPS=OFF): asking for it ends the process,
// so no program sends in plain text what it meant to protect.
#include <gtest/gtest.h>

#include "ic.h"

TEST(HttpsOff, IcHttpsIsFatal) {
    EXPECT_EXIT(ic_https(nullptr), testing::ExitedWithCode(1),
                "error: \"ic_https: this build has no HTTPS \\(built with IC_HTTPS=OFF\\)\"");
}
