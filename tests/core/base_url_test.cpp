// The base URL's rules: the parts it may not have, the join with endpoint paths, the shown form.
#include <kestrova/base_url.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace kestrova {
namespace {

TEST(BaseUrl, ForbiddenPartIsTheFirstQueryOrFragment) {
  const struct {
    std::string_view url;
    std::optional<BaseUrlPart> part;
  } cases[] = {
      {"http://host/api", std::nullopt},
      {"", std::nullopt},
      {"http://host/api?", BaseUrlPart::Query},
      {"http://host/api?x=1", BaseUrlPart::Query},
      {"http://host/api#", BaseUrlPart::Fragment},
      {"http://host/api#frag?x", BaseUrlPart::Fragment},
      {"http://host/api?x#frag", BaseUrlPart::Query},
      {"host?x", BaseUrlPart::Query},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(forbidden_part(c.url), c.part);
  }
}

// Whatever way a password is written into the authority, it is never shown.
TEST(BaseUrl, ShownUrlHidesThePassword) {
  const struct {
    std::string_view url;
    std::string_view shown;
  } cases[] = {
      {"http://user:s3cretpw@127.0.0.1:8080/api", "http://user:***@127.0.0.1:8080/api"},
      {"https://user:pw@host", "https://user:***@host"},
      {"http://:pw@host/api", "http://:***@host/api"},
      {"http://user:p@ss:w@host/api", "http://user:***@host/api"},
      {"http://user:p%40ss@host/api", "http://user:***@host/api"},
      {"HTTP:/user:pw@host/api", "HTTP:/user:***@host/api"},
      {"http:///user:pw@host/api", "http:///user:***@host/api"},
      {"http://user:pw@host/api/a:b@c", "http://user:***@host/api/a:b@c"},
      // nothing to hide
      {"http://user@host/api", "http://user@host/api"},
      {"http://user:@host/api", "http://user:@host/api"},
      {"http://host:8080/api", "http://host:8080/api"},
      {"http://host/api/a:b@c", "http://host/api/a:b@c"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(shown_url(c.url), c.shown);
  }
}

}  // namespace
}  // namespace kestrova
