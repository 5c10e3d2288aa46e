// kvxml's frame and document tree: versions and table, the version services, record
// allocation with its free lists and growth, reservation, deep subtrees on explicit
// stacks, and the writer's escaping.
#include <cstdlib>
#include <string>

#include "tests/modules/modfixture.h"
#include "xmlmod.h"

// Checks the module's entry table and services, then the document tree underneath them. Nodes live
// in one growing array and are named by index; an element takes two neighbouring records, itself
// and its companion, and a text node takes one. The mark is the end of the used part, and single
// records freed below it wait on a list for reuse. Many tests expect exact indexes, so the order
// in which they create and delete nodes matters. The fixture supplies an empty document for each
// test and frees its nodes afterwards, while documents local to a test are freed there. The
// closing tests check writing rules that need no document.
extern "C" int kvxml_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

class XmlTreeTest : public ModuleTest {
 protected:
  xmlcontext xc{};
  xmldocrec doc{};
  xmlenv env{};

  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(kvxml_init(kvgetnitable(), &ifversion, &version, &table), 0);
    env = xmlenv{&ctx, &xc};
    newdoc(&doc);
  }
  void TearDown() override {
    xmlfreenodes(&doc);
    ModuleTest::TearDown();
  }
  // Overwrites the record without freeing anything, so it is only for a document that holds no
  // nodes yet.
  void newdoc(xmldocrec *d) {
    *d = xmldocrec{};
    xmlresetdoc(env, d, true);
  }
  // A negative parent leaves the element unlinked, which is how the root is made: the first
  // element of an empty document gets index 0.
  int32_t element(xmldocrec *d, int32_t parent) {
    const int32_t e = xmlnewelt(env, d);
    if (e >= 0 && parent >= 0) xmllinknode(env, d, parent, XML_LASTCHILD, e);
    return e;
  }
  // A text record without value (the tree never needs one to link or free it).
  int32_t text(int32_t parent) {
    const int32_t t = xmlnewnode(env, &doc, XML_TXT);
    xmllinknode(env, &doc, parent, XML_LASTCHILD, t);
    return t;
  }
  // The cast is unchecked: Fn has to be the function type that belongs to the service code.
  template <class Fn>
  Fn svc(int code) {
    return reinterpret_cast<Fn>(service(code));
  }
};

TEST_F(XmlTreeTest, EntryGivesVersionsTableAndServices) {
  EXPECT_EQ(ifversion, 5022);
  EXPECT_EQ(version, 2004004);
  EXPECT_EQ(table->nconst, 31);
  EXPECT_STREQ(table->consts[14].name, "XML_NONE");
  EXPECT_STREQ(table->consts[30].name, "JSON_FCT_NULL");
  ASSERT_EQ(table->ntypes, 1);
  EXPECT_STREQ(table->types[0].name, "xmldoc");
  EXPECT_EQ(table->types[0].flags, 0x2);
  // The services are listed in a fixed order that is not sorted by code.
  const int order[] = {0, 1, 2, 3, 5, 6, 4, 10, 12, 16, 19, 17, 22};
  ASSERT_EQ(table->nsvc, 13);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(table->svcs[i].code, order[i]);
  auto check = svc<kvdsochkversionfn>(KVDSO_SVC_CHKVERSION);
  // A nonzero answer refuses the version: a later one than the module's 2004004 is refused, and so
  // is one below 1000000.
  EXPECT_NE(check(2005000), 0);
  EXPECT_EQ(check(1000000), 0);
  EXPECT_NE(check(999999), 0);
  EXPECT_EQ(check(2004004), 0);
  int type = 0;
  EXPECT_EQ(svc<kvdsofindparamfn>(KVDSO_SVC_FINDPARAM)("xml_keeputf", &type, 0, nullptr, nullptr), 0);
  EXPECT_EQ(type, 0x3004);
  // Parameter names are matched with their case.
  EXPECT_EQ(svc<kvdsofindparamfn>(KVDSO_SVC_FINDPARAM)("XML_KEEPUTF", &type, 0, nullptr, nullptr), -1);
}

TEST_F(XmlTreeTest, MinimalVersionsPerFeature) {
  struct Case {
    int kind, code, from, expected;
  };
  for (const Case k : {Case{0, 0, 0, 2001000}, Case{0, 0, 2004000, 2004000}, Case{1, 1031, 0, 2002002},
                       Case{1, 1509, 2001000, 2003000}, Case{1, 1500, 7, 7}, Case{2, 1509, 7, 7}}) {
    int v = k.from;
    // The version is read and written through v, and it is only ever raised: 2004000 stays
    // although the module itself asks for 2001000, and a kind or code without a requirement leaves
    // 7 as it was.
    svc<kvdsominversionfn>(KVDSO_SVC_MINVERSION)(k.kind, k.code, &v);
    EXPECT_EQ(v, k.expected) << k.kind << " " << k.code;
  }
}

TEST_F(XmlTreeTest, GrowthSteps) {
  struct Case {
    int capacity, step;
  };
  // Steps are 256 at first and grow with the capacity from 1024 on. Near the top they are cut to
  // end exactly at the limit: 2147480000 + 3645 = 2147483645. At the limit the step is 0, and
  // beyond it negative.
  for (const Case k : {Case{0, 256}, Case{1020, 256}, Case{1024, 1024}, Case{5000, 4096}, Case{8192, 8192},
                       Case{2147480000, 3645}, Case{2147483645, 0}})
    EXPECT_EQ(xmlgrowstep(k.capacity), k.step) << k.capacity;
  EXPECT_LT(xmlgrowstep(2147483646), 0);
}

TEST_F(XmlTreeTest, RootCompanionAndFirstNode) {
  // The root fills records 0 and 1, so the next element starts at 2. inuse counts nodes and not
  // records: two elements give 2, though four records are taken.
  EXPECT_EQ(element(&doc, -1), 0);
  EXPECT_EQ(doc.nodes[1].kind, XML_ELTCOMPANION);
  EXPECT_EQ(element(&doc, 0), 2);
  EXPECT_EQ(doc.capacity, 256);
  EXPECT_EQ(doc.inuse, 2);
  EXPECT_EQ(firstchild(&doc, 0), 2);
  EXPECT_EQ(doc.nodes[2].tail.parent, 0);
}

TEST_F(XmlTreeTest, ReserveRoundsAndNeverCutsTheUsedPart) {
  // 300 is rounded up to the next multiple of 256.
  EXPECT_EQ(xmlreserve(env, &doc, 300), 0);
  EXPECT_EQ(doc.capacity, 512);
  element(&doc, -1);
  for (int i = 0; i < 200; ++i) element(&doc, 0);
  EXPECT_EQ(xmlreserve(env, &doc, 10), 0);
  EXPECT_EQ(doc.capacity, 512);  // 10 below the mark 402: mark + 1, rounded
  // 261 elements need 522 records, more than the 512 reserved.
  for (int i = 0; i < 60; ++i) element(&doc, 0);
  EXPECT_EQ(doc.capacity, 768);  // grown by 256 when the mark reached 512
}

// Large arrays are kept apart from the heap: every change of size between small and
// large, in both directions, keeps the records in use.
TEST_F(XmlTreeTest, ArraysKeepTheirRecordsAcrossEverySize) {
  const int32_t root = element(&doc, -1);
  for (int i = 0; i < 150000; ++i) element(&doc, root);  // 7.2 MB of records
  EXPECT_EQ(doc.inuse, 150001);
  // The elements fill 2 * 150001 = 300002 records, so the request for 300001 lies below the mark
  // and must not cut them. The last request is rounded up to 1563 * 256 = 400128.
  for (const int count : {400000, 1000000, 300001, 400000}) EXPECT_EQ(xmlreserve(env, &doc, count), 0) << count;
  EXPECT_EQ(doc.capacity, 400128);
  int32_t n = 0, last = -1;
  for (int32_t c = firstchild(&doc, root); c >= 0; c = doc.nodes[c].next) ++n, last = c;
  EXPECT_EQ(n, 150000);
  // Elements start at even indexes: the root at 0 and its children at 2, 4 and so on up to 300000.
  EXPECT_EQ(last, 300000);
  // Once the document is emptied nothing holds the mark up, so the small reservation may shrink
  // the array, and the next one has to carry the new root over into a large one.
  xmlresetdoc(env, &doc, false);
  EXPECT_EQ(xmlreserve(env, &doc, 300), 0);
  EXPECT_EQ(doc.capacity, 512);
  element(&doc, -1);
  EXPECT_EQ(xmlreserve(env, &doc, 200000), 0);
  EXPECT_EQ(doc.nodes[0].kind, XML_ELT);
  EXPECT_EQ(doc.nodes[1].kind, XML_ELTCOMPANION);
}

TEST_F(XmlTreeTest, DeletingTheTopElementLowersTheMark) {
  element(&doc, -1);
  const int32_t a = element(&doc, 0);
  element(&doc, a);
  const int before = doc.inuse;
  EXPECT_EQ(doc.mark, 6);
  EXPECT_EQ(xmldeltree(env, &doc, a), 0);
  // The element at 2 and its child at 4 filled records 2 to 5, the whole top of the array. Freeing
  // them brings the mark from 6 down to 2, and the next element gets index 2 again.
  EXPECT_EQ(doc.mark, 2);
  EXPECT_EQ(doc.inuse, before - 2);
  EXPECT_EQ(firstchild(&doc, 0), -1);
  EXPECT_EQ(element(&doc, 0), a);
}

TEST_F(XmlTreeTest, FreedTextRecordServesTheNextTextNotAnElement) {
  element(&doc, -1);
  const int32_t a = element(&doc, 0);
  const int32_t t = text(a);
  // Keeps the mark above the text record. Without this element, deleting the text would just lower
  // the mark and leave nothing on the free list.
  element(&doc, a);
  ASSERT_EQ(xmldeltree(env, &doc, t), 0);
  EXPECT_EQ(text(a), t);
  ASSERT_EQ(xmldeltree(env, &doc, t), 0);
  // An element needs two neighbouring records, and the freed one at 4 has used records on both
  // sides, so the pair comes from the mark and the single record stays on the list.
  const int32_t e = element(&doc, a);
  EXPECT_NE(e, t);
  EXPECT_NE(e + 1, t);
  EXPECT_EQ(doc.freesingle, t);
}

TEST_F(XmlTreeTest, ElementTakesPairAfterLoweringOverFreeSinglesAtTheTop) {
  element(&doc, -1);
  const int32_t t1 = text(0);
  const int32_t t2 = text(0);
  const int32_t t3 = text(0);
  // The texts are at 2, 3 and 4. The first two go on the free list because the mark, at 5, is not
  // right above them when they are deleted.
  xmldeltree(env, &doc, t1);
  xmldeltree(env, &doc, t2);
  xmldeltree(env, &doc, t3);  // right below the mark: the mark comes down to 4
  EXPECT_EQ(doc.mark, t3);
  EXPECT_EQ(element(&doc, 0), t1);  // lowered over 3 and 2, off the free-single list
  EXPECT_EQ(doc.freesingle, -1);
}

TEST_F(XmlTreeTest, InsertionModes) {
  element(&doc, -1);
  const int32_t a = element(&doc, 0);
  const int32_t b = xmlnewelt(env, &doc);
  const int32_t c = xmlnewelt(env, &doc);
  const int32_t z = xmlnewelt(env, &doc);
  EXPECT_EQ(xmllinknode(env, &doc, a, XML_NEXT, b), 0);
  // The mode is relative to the given node: XML_FIRST with a puts c in front of a's siblings, not
  // inside a. The children of the root are then c, a, b.
  EXPECT_EQ(xmllinknode(env, &doc, a, XML_FIRST, c), 0);
  EXPECT_EQ(firstchild(&doc, 0), c);
  EXPECT_EQ(doc.nodes[a].next, b);
  EXPECT_EQ(lastchild(&doc, 0), b);
  // The root has no parent, so nothing can be placed next to it; z stays unlinked.
  const std::string msg = messages([&] { EXPECT_EQ(xmllinknode(env, &doc, 0, XML_NEXT, z), -1); });
  EXPECT_EQ(msg, "XML: Invalid insertion mode.\n");
}

TEST_F(XmlTreeTest, DeepSubtreesCopyAndDeleteWithoutRecursion) {
  element(&doc, -1);
  int32_t parent = 0;
  for (int i = 0; i < 100000; ++i) parent = element(&doc, parent);
  xmldocrec other{};
  newdoc(&other);
  const int32_t root = element(&other, -1);
  // The copy comes back unlinked, and the caller attaches it to the target tree.
  const int32_t copy = xmlcopytree(env, &other, &doc, firstchild(&doc, 0));
  ASSERT_GE(copy, 0);
  xmllinknode(env, &other, root, XML_LASTCHILD, copy);
  EXPECT_EQ(other.inuse, 100001);
  EXPECT_EQ(xmldeltree(env, &doc, firstchild(&doc, 0)), 0);
  EXPECT_EQ(doc.inuse, 1);
  EXPECT_EQ(doc.mark, 2);
  xmlfreenodes(&other);
}

TEST_F(XmlTreeTest, MemoryUseCountsRecordsAndNodeArrays) {
  ASSERT_EQ(xmlreserve(env, &doc, 256), 0);
  // The total for code 0 walks the documents listed in the context, so the fixture's document is
  // put there by hand and taken out again at the end.
  xc.docs = &doc;
  auto memuse = svc<kvdsomemusefn>(KVDSO_SVC_MEMUSE);
  const int64_t records = static_cast<int64_t>(sizeof(xmldocrec)) + 256 * static_cast<int64_t>(sizeof(xmlnode));
  EXPECT_EQ(memuse(&ctx, &xc, 0, nullptr), static_cast<int64_t>(sizeof(xmlcontext)) + records);
  EXPECT_EQ(memuse(&ctx, &xc, 1, &doc), records);
  EXPECT_EQ(memuse(&ctx, &xc, 2, &doc), -1);
  xc.docs = nullptr;
}

TEST_F(XmlTreeTest, CopyKeepsDeclarationAndResetsLayout) {
  element(&doc, -1);
  element(&doc, element(&doc, 0));
  doc.version = "1.1";
  doc.standalone = 1;
  doc.indentmode = XML_MANUAL;
  doc.linelen = 20;
  xmldocrec copy{};
  newdoc(&copy);
  EXPECT_EQ(xmldoccopy(&ctx, &xc, &copy, &doc, 0), 0);
  EXPECT_EQ(copy.inuse, 3);
  EXPECT_STREQ(copy.version, "1.1");
  EXPECT_EQ(copy.standalone, 1);
  // The version and standalone flag travel with the copy, while the indent mode and line length
  // return to their defaults, 70 and not the source's 20.
  EXPECT_EQ(copy.indentmode, XML_AUTO);
  EXPECT_EQ(copy.linelen, 70);
  EXPECT_EQ(xmldoccopy(&ctx, &xc, &copy, &doc, 0x1000), 0);  // a structure bit: left empty
  EXPECT_EQ(copy.inuse, 0);
  xmlfreenodes(&copy);
}

TEST_F(XmlTreeTest, EscapeWritesEntitiesWholeChunkByChunk) {
  char buf[2048];
  const char *resume = nullptr;
  const char *quoted = "a\"b'c&d<e>";
  // The five letters stay and the entities add 6 + 6 + 5 + 4 + 4, which makes 30. A result that is
  // not negative means that the whole value was written.
  EXPECT_EQ(xmlescape(quoted, &resume, buf, 2048), 30);
  EXPECT_EQ(std::string(buf, 30), "a&quot;b&apos;c&amp;d&lt;e&gt;");
  const std::string amps(5000, '&');
  std::string out;
  const char *src = amps.c_str();
  for (;;) {
    // A negative result means that the chunk is full: its size without the sign is the number of
    // bytes written, and src has moved on to the first character still to come. A chunk of 2048
    // holds at most 409 entities of 5 bytes.
    const int n = xmlescape(src, &src, buf, 2048);
    out.append(buf, static_cast<size_t>(n < 0 ? -n : n));
    if (n >= 0) break;
    EXPECT_EQ(-n % 5, 0);  // never half an entity
  }
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "&amp;";
  EXPECT_EQ(out, expected);
}

}  // namespace

namespace {

TEST(XmlWriterRules, CdataBreaksBeforeEveryEndMarker) {
  const char *value = "a]]>b]]]>c";
  std::string out = "<![CDATA[";
  for (const char *s = value;;) {
    // The run stops between "]]" and ">", so the marker is split over two sections. The value
    // gives "a]]", then ">b]]]", then ">c", and the zero byte after the last run ends the loop.
    const size_t run = xmlcdatarun(s);
    out.append(s, run);
    if (!s[run]) break;
    out += "]]><![CDATA[";
    s += run;
  }
  out += "]]>";
  EXPECT_EQ(out, "<![CDATA[a]]]]><![CDATA[>b]]]]]><![CDATA[>c]]>");
}

TEST(XmlWriterRules, CommentsAndInstructionsThatCannotBeWritten) {
  struct Case {
    int kind;
    const char *value;
    const char *reason;
  };
  // A comment may hold neither "--" nor a final "-", which would run into its end marker. An
  // instruction is refused only for "?>" itself, so "x ? >" can be written.
  const Case cases[] = {
      {XML_COM, "a-b", nullptr}, {XML_COM, "a--b", "comment"},  {XML_COM, "a-", "comment"},
      {XML_COM, "", nullptr},    {XML_PINST, "x ? >", nullptr}, {XML_PINST, "x?>y", "processing instruction"},
  };
  for (const Case &k : cases) {
    const char *got = xmlunwritable(k.kind, k.value);
    EXPECT_STREQ(got ? got : "", k.reason ? k.reason : "") << k.value;
  }
}

}  // namespace
