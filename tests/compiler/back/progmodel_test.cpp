// Tests of the program model: interned strings, data blocks in their two areas with
// alignment, global slots reusing the alignment gap, labels with forward references,
// requirements, function and data references and the debug tables.
#include "compiler/front/mcprogmodel.h"

#include <string>
#include <vector>

#include "compiler/front/mcsymbols.h"
#include "tests/compiler/back/cgfixture.h"

namespace {

using ProgModel = CgFixture;

// The words of the data block of a metadata symbol, empty when it is not defined.
std::vector<uint32_t> meta(const char *name) {
  kvhte *e = kvfindstring(kvmcs.maindict, name, KVDICO_FINDONLY);
  if (!e) return {};
  pmblock *b = findblock(static_cast<kvmcmetarec *>(e->value.ptr)->dataref);
  if (!b) return {};
  auto *w = static_cast<uint32_t *>(b->data);
  return std::vector<uint32_t>(w, w + b->count);
}

TEST_F(ProgModel, StringsAreRegisteredOnceAndNullIsZero) {
  const char *a = mcintern("alpha"), *b = mcintern("be");
  EXPECT_EQ(regbinstr(nullptr), 0u);
  EXPECT_EQ(regbinstr(a), 4u);
  EXPECT_EQ(regbinstr(b), 8u);
  EXPECT_EQ(regbinstr(a), 4u);
  EXPECT_EQ(getbinsizes(0), 6 + 3);  // bytes counted once, with their terminators
  EXPECT_EQ(getbinsizes(8), 2);
}

TEST_F(ProgModel, DataBlocksKeepRealsAlignedAndPointerItemsApart) {
  int32_t ints[3] = {1, 2, 3};
  double reals[1] = {0.5};
  EXPECT_EQ(regbinblk(DBK_INT, 3, ints), 0u | REF_DATA);
  EXPECT_EQ(regbinblk(DBK_REAL, 1, reals), 16u | REF_DATA);  // 12 moves to 16
  EXPECT_EQ(regbinblk(DBK_RAW, 5, ints), 24u | REF_DATA);
  EXPECT_EQ(getbinsizes(1), 32);  // 5 bytes round to 8
  EXPECT_EQ(regbinblk(DBK_STRING, 2, ints), 0x80000001u);
  EXPECT_EQ(regbinblk(DBK_REF, 1, ints), 0x80000009u);
  EXPECT_EQ(getbinsizes(2), 3);
  EXPECT_EQ(getbinsizes(7), 5);
}

TEST_F(ProgModel, SingleIntegerGlobalsReuseTheAlignmentGap) {
  EXPECT_EQ(nextglobal(1, 1), 0u | REF_GLOBAL);
  EXPECT_EQ(nextglobal(2, 1), 8u | REF_GLOBAL);   // gap at 4
  EXPECT_EQ(nextglobal(1, 2), 16u | REF_GLOBAL);  // two slots do not fit the gap
  EXPECT_EQ(nextglobal(4, 1), 4u | REF_GLOBAL);   // the gap
  EXPECT_EQ(nextglobal(1, 1), 24u | REF_GLOBAL);
  EXPECT_EQ(nextglobal(9, 2), 0x80000003u);
  EXPECT_EQ(nextglobal(3, 1), 0x80000008u | REF_GLOBAL);
  EXPECT_EQ(getbinsizes(4), 28);
  EXPECT_EQ(getbinsizes(5), 3);
}

TEST_F(ProgModel, ForwardLabelReferencesArePatchedWhenDefined) {
  uint32_t l = newlabel(), m = newlabel();
  EXPECT_EQ(l, 1u);
  EXPECT_EQ(m, 2u);
  uint32_t a = 0, b = 0, c = 0;
  EXPECT_EQ(reflabel(l, &a), 1u);
  EXPECT_EQ(reflabel(l, &b), 2u);
  EXPECT_EQ(reglabel(l, 40), 0u);
  EXPECT_EQ(a, 10u);
  EXPECT_EQ(b, 10u);
  EXPECT_EQ(reflabel(l, &c), 0u);  // defined: filled at once
  EXPECT_EQ(c, 10u);
  uint32_t d = 0;
  reflabel(m, &d);
  EXPECT_EQ(curpm()->nbdelayed, 1u);  // the writer refuses such a model
}

TEST_F(ProgModel, DataReferencesStartWithZeroAndAreIndexedOnce) {
  EXPECT_EQ(regdref(0), 0u);
  EXPECT_EQ(regdref(0x13), 1u);
  EXPECT_EQ(regdref(0x23), 2u);
  EXPECT_EQ(regdref(0x13), 1u);
  EXPECT_EQ(buildrefs(), 0);
  EXPECT_EQ(meta("!drefs"), (std::vector<uint32_t>{0, 0x13, 0x23}));
}

TEST_F(ProgModel, RequirementsMarkTheSymbolAndArePrunedWhenProvided) {
  auto *rec = mcnew<kvmcscalar>();
  kvhte *x = declarename(nullptr, STRUCT_REF | 1, rec, 1);
  setreqmt(x, 7);
  EXPECT_EQ(static_cast<uint32_t>(rec->storage), 0x80000002u);
  EXPECT_EQ(isreqmt(x), 1);
  EXPECT_EQ(getbinsizes(6), 1);
  regreqmt();
  EXPECT_EQ(lstlen(curpm()->reqlist), 1);
  rec->storage = static_cast<int32_t>(nextglobal(1, 1));  // the importer provided it
  regreqmt();
  EXPECT_EQ(curpm()->reqlist, nullptr);
}

TEST_F(ProgModel, RequirementRoutinesGetOneFunctionReference) {
  auto *p = mcnew<kvmcproc>();
  kvhte *f = declarename(nullptr, STRUCT_ROUTINE, p, 1);
  setreqmt(f, 0);
  EXPECT_EQ(setproclabel(f), 1);
  EXPECT_EQ(setproclabel(f), 1);
  EXPECT_EQ(procfref(f), 1u);
  EXPECT_EQ(curpm()->nfrefs, 1u);
  auto *q = mcnew<kvmcproc>();
  kvhte *g = declarename(nullptr, STRUCT_ROUTINE, q, 1);
  EXPECT_EQ(setproclabel(g), 0);
  EXPECT_NE(q->number, 0);
  uint32_t module = 5;  // flags word of an opened module: number 5
  EXPECT_EQ(regfref(&module, 12), 2u);
  EXPECT_EQ(buildrefs(), 0);
  EXPECT_EQ(meta("!frefs"), (std::vector<uint32_t>{0u << 10, 12u << 10 | 5}));
}

TEST_F(ProgModel, DebugLinesAndBlocksBecomeTheirTables) {
  kvmcs.compflags |= MCF_DEBUG;
  regdbgfileline(0, "a.kav");
  pmdbgblock outer{}, inner{};
  opendbgblk(&outer);
  regdbgline(5, 2);
  opendbgblk(&inner);
  regdbgline(6, 4);
  closedbgblk(&inner);
  closedbgblk(&outer);
  const char *file;
  uint32_t entry;
  getdbgloc(&file, &entry);
  EXPECT_STREQ(file, "a.kav");
  EXPECT_EQ(entry, 6u);
  builddbgtabs();
  EXPECT_EQ(meta("!dbg_files"), (std::vector<uint32_t>{regbinstr(mcintern("a.kav"))}));
  EXPECT_EQ(meta("!dbg_lifis"), (std::vector<uint32_t>{0, 5, 6, 0xffffff}));
  EXPECT_EQ(meta("!dbg_adrs"), (std::vector<uint32_t>{0, 2, 4, 0}));
  // block 0 (outer): last line 2, first 1, parent 0; block 1 (inner): 2, 2, 2
  EXPECT_EQ(meta("!dbg_blks"), (std::vector<uint32_t>{2, 2, 2, 0, 1, 2}));
}

TEST_F(ProgModel, APackagesDebugTablesAreMergedAfterTheModels) {
  kvmcs.compflags |= MCF_DEBUG;
  regdbgfileline(0, "m.kav");
  regdbgline(3, 2);
  pmdbgblock b{};
  opendbgblk(&b);
  regdbgline(4, 3);
  closedbgblk(&b);
  // the package: files p.kav and m.kav, two lines and the end marker, one block
  const char *names[] = {"p.kav", "m.kav"};
  uint32_t lines[] = {0u << 24 | 7, 1u << 24 | 8, 0u << 24 | 0xffffff};
  uint32_t addrs[] = {4, 6, 9};
  uint32_t blocks[] = {0, 0, 1};  // parent, first, last of block 0
  uint32_t blockbase = 99;
  EXPECT_EQ(mergedbgtabs(100, &blockbase, 2, names, 3, lines, addrs, 3, blocks), 3u);
  EXPECT_EQ(blockbase, 1u);
  EXPECT_EQ(pmg.nblines, 5u);
  builddbgtabs();
  EXPECT_EQ(meta("!dbg_lifis"), (std::vector<uint32_t>{0, 3, 4, 1u << 24 | 7, 0u << 24 | 8, 0xffffff}));
  EXPECT_EQ(meta("!dbg_adrs"), (std::vector<uint32_t>{0, 2, 3, 104, 106, 0}));
  // block 0: lines 2..2 (parent none); block 1 (the package's): lines 3..4
  EXPECT_EQ(meta("!dbg_blks"), (std::vector<uint32_t>{0, 3, 4, 0, 2, 2}));
}

}  // namespace
