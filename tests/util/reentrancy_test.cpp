// Every helper may be called from any thread at once; the first calls also
// race to read the user's settings.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/case_sensitive_string_list.h"
#include "util/dates.h"
#include "util/masks.h"
#include "util/sizes.h"
#include "util/url.h"

namespace ferlo {
namespace {

// Four threads run the helpers 300 times each. Every thread has its own mask list, URL parts and
// string list; the atomic counter is the only variable of the test they share, and it gathers
// failures for one check at the end.
TEST(ReentrancyTest, ThreadsShareNothingButConstants) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&wrong, t] {
      std::unique_ptr<TStringList> masks;
      ParseMaskList("*.txt;*.htm", masks);
      for (int i = 0; i < 300; ++i) {
        TURLParts p;
        if (!ParseURL("ftp://u:p@h:2121/a%20b/f.txt", "", p) || p.Folder != "/a b/") ++wrong;
        if (ResolveURL("http://h/a/b/c", "../d") != "http://h/a/d") ++wrong;
        if (ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT") == 0) ++wrong;
        // 34644.5 is noon on 6 November 1994, and adding t gives each thread a different day to
        // format.
        if (FormatLongDateTime("", 34644.5 + t).empty()) ++wrong;
        if (FormatShortDateTime("", 34644.5).empty()) ++wrong;
        if (FormatSize(false, true, false, 1023).find("bytes") == std::string::npos) ++wrong;
        if (!MatchesMaskList("x.txt", masks.get())) ++wrong;
        TCaseSensitiveStringList list;
        list.SetSorted(true);
        list.Add("b");
        list.Add("B");
        if (list.IndexOf("B") < 0) ++wrong;
      }
    });
  // Joining comes first because the threads hold a reference to the counter, and its value is
  // final only when all have ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ferlo
