// kvsheet's open-book registry used by models running in several threads at once: each
// context finds its own books only, references count exactly, and the list stays whole
// (run under ThreadSanitizer by the `thread` pass).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sheetmod.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 2000;

// One thread's work on a context of its own: open a book, share it, drop both references.
void openandclose(kvexecctx *ctx, const std::string &name, int *failures) {
  for (int round = 0; round < kRounds; ++round) {
    int refused = 0;
    if (wsbookfind(ctx, F_INPUT, &wscsvops, name.c_str(), &refused) || refused) ++*failures;
    wsbook *book = wsbookadd(wsbooknew(ctx, name.c_str(), &wscsvops, kWsDefaultBufsize, nullptr));
    if (wsbookfind(ctx, F_INPUT, &wscsvops, name.c_str(), &refused) != book || book->refs != 2) ++*failures;
    if (wsbookrelease(book) != 0 || wsbookrelease(book) != 1) ++*failures;
    wsbookfree(book);
  }
}

TEST(SheetBooksThreadTest, ContextsKeepTheirOwnBooks) {
  // Every thread uses the same file name; only the contexts differ.
  std::vector<char> contexts(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back(openandclose, reinterpret_cast<kvexecctx *>(&contexts[static_cast<size_t>(t)]), "same.csv",
                         &failures[static_cast<size_t>(t)]);
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << t;
  int refused = 0;
  for (char &c : contexts)
    EXPECT_EQ(wsbookfind(reinterpret_cast<kvexecctx *>(&c), F_INPUT, &wscsvops, "same.csv", &refused), nullptr);
}

}  // namespace
