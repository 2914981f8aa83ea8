// The library built without HTTPS and gzip (ic_plain, as the tool links it,
// and as -DIC_HTTPS=OFF -DIC_GZIP=OFF build it): asking for either ends the
// process, so that no program sends in plain text what it meant to protect,
// and the error line says why, not what an earlier call left in errno.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "ic.h"

TEST(PlainBuild, IcHttpsIsFatal) {
    EXPECT_EXIT((errno = ENOENT, ic_https(nullptr)), testing::ExitedWithCode(1),
                "error: \"ic_https: this build has no HTTPS \\(built with IC_HTTPS=OFF\\)\" errno=95 ");
}

TEST(PlainBuild, IcGzipIsFatal) {
    EXPECT_EXIT((errno = ENOENT, ic_gzip(6)), testing::ExitedWithCode(1),
                "error: \"ic_gzip: this build has no gzip \\(built with IC_GZIP=OFF\\)\" errno=95 ");
}
