// Message domains and catalogs: .mo files made by msgfmt from the .po fixtures and by
// hand (malformed ones), languages, locale directories, printf-format comparison.
#include "kvnls.h"
#include "nls_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---- a small .mo writer for hand-made catalogs ----

struct MoText {
  // The empty key is the catalog's header entry, whose translation names the charset.
  std::string key;
  std::string translation;
};

// Overwrites four bytes in place, so the string must already reach at least to at + 4. For
// 0x950412de the first byte written is 0xde in little-endian order (shift 0) and 0x95 in
// big-endian order (shift 24).
void put_word(std::string &bytes, std::size_t at, std::uint32_t value, bool big_endian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = big_endian ? 24 - 8 * i : 8 * i;
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> shift) & 0xff);
  }
}

// Header, key table, translation table, then the texts; keys must be given sorted.
std::string build_mo(const std::vector<MoText> &entries, bool big_endian = false) {
  const auto count = static_cast<std::uint32_t>(entries.size());
  // The header is seven words of four bytes, so the key table starts at 28. Each table entry takes
  // eight bytes, a length and an offset; with three entries the translation table is at 52 and the
  // texts start at 76.
  const std::uint32_t keys_at = 28;
  const std::uint32_t translations_at = keys_at + 8 * count;
  // Header and tables get their full size first, so that the texts can be appended behind them
  // while the table words are filled in.
  std::string bytes(translations_at + 8 * count, '\0');
  const std::uint32_t header[] = {0x950412de, 0, count, keys_at, translations_at, 0, 0};
  for (std::size_t i = 0; i < 7; ++i) put_word(bytes, 4 * i, header[i], big_endian);
  // The offset is the string's size before the text is appended, so the words must be written
  // first. The stored length leaves out the closing zero byte, which is still written after the
  // text.
  const auto add_text = [&](std::size_t table_at, std::size_t index, const std::string &text) {
    put_word(bytes, table_at + 8 * index, static_cast<std::uint32_t>(text.size()), big_endian);
    put_word(bytes, table_at + 8 * index + 4, static_cast<std::uint32_t>(bytes.size()), big_endian);
    bytes += text;
    bytes += '\0';
  };
  for (std::size_t i = 0; i < entries.size(); ++i) add_text(keys_at, i, entries[i].key);
  for (std::size_t i = 0; i < entries.size(); ++i) add_text(translations_at, i, entries[i].translation);
  return bytes;
}

// Listed in byte order, as build_mo does not sort; the empty key comes first.
const std::vector<MoText> kSmallCatalog = {
    {"", "Content-Type: text/plain; charset=UTF-8\n"},
    {"Hello", "Bonjour"},
    {"Summer", "\xC3\x89t\xC3\xA9"},
};

// A missing file gives an empty string, which install_built turns into a failure.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test: the library initialised, the language French, a fresh locale directory.
class Catalogs : public Nls {
 protected:
  void SetUp() override {
    Nls::SetUp();
    std::string pattern = (fs::temp_directory_path() / "kvnls-catalog-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    QNLSsetlang("fr");
  }
  // The language is the library's state and not the fixture's, so it is set back to English while
  // the library is still initialised.
  void TearDown() override {
    QNLSsetlang("en");
    Nls::TearDown();
    fs::remove_all(dir_);
  }

  // Writes dir_/lang/LC_MESSAGES/domain.mo over any earlier one. The stream is a temporary, closed
  // at the end of its statement, so the bytes are in the file before a test looks up a message.
  void install(const std::string &bytes, const char *lang = "fr", const char *domain = "test") {
    const fs::path folder = dir_ / lang / "LC_MESSAGES";
    fs::create_directories(folder);
    std::ofstream(folder / (std::string(domain) + ".mo"), std::ios::binary) << bytes;
  }

  // A catalog that msgfmt made from a fixture at build time.
  void install_built(const char *name, const char *lang = "fr") {
    const fs::path built = fs::path(KAVRI_TEST_BINARY_DIR) / "tests/nls/catalogs" / name;
    const std::string bytes = read_file(built);
    // A failed assertion leaves only this helper; the calling test goes on without the catalog.
    ASSERT_FALSE(bytes.empty()) << built;
    install(bytes, lang);
  }

  // Open domains are shared by name, so a test must close what it opens: otherwise a later open of
  // the same name would get the old domain with its catalogs already loaded.
  QNLSdomain *open(const char *name = "test") { return QNLSopenmsgdom(name, dir_.c_str()); }

  fs::path dir_;
};

TEST_F(Catalogs, MsgfmtCatalogsTranslateInBothByteOrders) {
  for (const char *name : {"fr_utf8.little.mo", "fr_utf8.big.mo"}) {
    SCOPED_TRACE(name);
    install_built(name);
    QNLSdomain *domain = open();
    EXPECT_STREQ(QNLSgettext(domain, "Hello"), "Bonjour");
    EXPECT_STREQ(QNLSgettext(domain, "Summer"), "\xC3\x89t\xC3\xA9");
    EXPECT_STREQ(QNLSgettext(domain, "%d files in %s"), "%d fichiers dans %s");
    EXPECT_STREQ(QNLSgettext(domain, "%1$d of %2$s"), "%2$s de %1$d");
    EXPECT_STREQ(QNLSgettext(domain, "one file"), "un fichier");  // first plural form
    // Translations whose conversions differ from the key's fall back to the key.
    for (const char *key : {"%d then %s", "%d before %s", "Missing %s"}) EXPECT_STREQ(QNLSgettext(domain, key), key);
    const char *absent = "Not in the catalog";
    // Compares pointers, not texts: a key that is not found comes back as the very argument.
    EXPECT_EQ(QNLSgettext(domain, absent), absent);
    QNLSclosemsgdom(domain);
  }
}

TEST_F(Catalogs, Latin1CatalogIsConvertedToUtf8) {
  install_built("fr_latin1.little.mo");
  QNLSdomain *domain = open();
  EXPECT_STREQ(QNLSgettext(domain, "Summer"), "\xC3\x89t\xC3\xA9");
  EXPECT_STREQ(QNLSgettext(domain, "Hello"), "Bonjour");
  QNLSclosemsgdom(domain);
}

TEST_F(Catalogs, EnglishAndEmptyArgumentsReturnTheArgumentItself) {
  // The English catalog would turn Hello into Bonjour, so getting the argument back shows that
  // English does not consult it.
  install(build_mo(kSmallCatalog), "en");
  install(build_mo(kSmallCatalog), "fr");
  QNLSdomain *domain = open();
  QNLSsetlang("en");
  const char *hello = "Hello";
  EXPECT_EQ(QNLSgettext(domain, hello), hello);
  QNLSsetlang("fr");
  // The empty text is also the key of the header entry; a plain lookup would return the
  // Content-Type line.
  const char *empty = "";
  EXPECT_EQ(QNLSgettext(domain, empty), empty);
  EXPECT_EQ(QNLSgettext(nullptr, hello), hello);
  EXPECT_EQ(QNLSgettext(domain, nullptr), nullptr);
  EXPECT_STREQ(QNLSgettext(domain, hello), "Bonjour");
  QNLSclosemsgdom(domain);
}

struct Corruption {
  const char *what;
  std::size_t at;  // offset of a header or table word to overwrite
  std::uint32_t value;
};

TEST_F(Catalogs, MalformedCatalogsLeaveMessagesUntranslated) {
  const std::string good = build_mo(kSmallCatalog);
  const std::uint32_t keys_at = 28, translations_at = 28 + 8 * 3;
  // Words 0, 4, 8 and 12 are the magic number, revision, string count and key table offset. In the
  // tables, 52 + 8 + 4 = 64 is the offset of Bonjour and 28 + 8 = 36 the length of Hello. The
  // value good.size() is the first offset past the end, and the last case makes offset plus length
  // overflow 32 bits.
  const Corruption corruptions[] = {
      {"bad magic", 0, 0x950412df},
      {"revision 1", 4, 1},
      {"no strings", 8, 0},
      {"key table past the end", 12, 0xfffffff0},
      {"translation text past the end", translations_at + 8 + 4, static_cast<std::uint32_t>(good.size())},
      {"text longer than 65535", keys_at + 8, 65536},
      {"length wrapping past 2^32", translations_at + 8 + 4, 0xffffffff},
  };
  for (const Corruption &c : corruptions) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    put_word(bytes, c.at, c.value, false);
    install(bytes);
    QNLSdomain *domain = open();
    const char *hello = "Hello";
    EXPECT_EQ(QNLSgettext(domain, hello), hello);
    QNLSclosemsgdom(domain);
  }
  // Shows that the lookups above failed because of the changed word and not because of where the
  // file was put.
  install(good);  // the same catalog, intact
  QNLSdomain *domain = open();
  EXPECT_STREQ(QNLSgettext(domain, "Hello"), "Bonjour");
  QNLSclosemsgdom(domain);
}

TEST_F(Catalogs, CatalogsWithBadTextsAreRefusedWhole) {
  // In the first catalog C3 is followed by 28, which is no continuation byte; in the third, ED A0
  // 80 would encode the surrogate U+D800. Hello and Bonjour are well formed in all three, so Hello
  // staying untranslated shows that one bad text or charset refuses the whole catalog.
  const std::vector<std::vector<MoText>> refused = {
      {{"", "charset=UTF-8\n"}, {"Hello", "Bonjour"}, {"Summer", "\xC3\x28t\xC3\xA9"}},
      {{"", "charset=NO-SUCH-SET\n"}, {"Hello", "Bonjour"}},
      {{"Hello", "Bonjour"}, {"Summer", "\xED\xA0\x80"}},  // no header: UTF-8, a surrogate
  };
  for (const auto &entries : refused) {
    install(build_mo(entries));
    QNLSdomain *domain = open();
    EXPECT_STREQ(QNLSgettext(domain, "Hello"), "Hello");
    QNLSclosemsgdom(domain);
  }
}

TEST_F(Catalogs, StringCountAndTextLengthLimits) {
  const auto catalog_of = [](std::size_t count, std::size_t length) {
    std::vector<MoText> entries;
    for (std::size_t i = 0; i < count; ++i) {
      char key[32];
      // Zero padding keeps the keys in byte order, as build_mo needs, and makes each one six
      // characters long.
      std::snprintf(key, sizeof key, "k%05zu", i);
      entries.push_back({key, std::string(i == 0 ? length : 1, 'x')});
    }
    return build_mo(entries);
  };
  const struct {
    std::size_t count, length;
    bool loads;
  } cases[] = {{2048, 1, true}, {2049, 1, false}, {1, 65535, true}, {1, 65536, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " strings, first " << c.length << " bytes");
    install(catalog_of(c.count, c.length));
    QNLSdomain *domain = open();
    // A refused catalog returns the key k00000, hence 6. No loading case has a first text of six
    // bytes, so the size tells the two outcomes apart.
    EXPECT_EQ(std::string(QNLSgettext(domain, "k00000")).size(), c.loads ? c.length : 6u);
    QNLSclosemsgdom(domain);
  }
}

// Entries may share a text, but what a catalog expands to is bounded by a multiple of
// its size: a small file whose entries all point at one large text is refused.
TEST_F(Catalogs, CatalogsExpandingFarBeyondTheirSizeAreRefused) {
  std::vector<MoText> entries;
  for (std::size_t i = 0; i < 2048; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "k%05zu", i);
    entries.push_back({key, "t"});
  }
  const std::uint32_t translations_at = 28 + 8 * 2048;
  std::string bytes = build_mo(entries);
  const auto shared_at = static_cast<std::uint32_t>(bytes.size());
  bytes += std::string(65535, 'x') + '\0';
  // Points every translation at the one shared text: a file of 116764 bytes would expand to 2048 *
  // 65535 = 134215680 bytes of translations.
  for (std::size_t i = 0; i < 2048; ++i) {
    put_word(bytes, translations_at + 8 * i, 65535, false);
    put_word(bytes, translations_at + 8 * i + 4, shared_at, false);
  }
  install(bytes);
  QNLSdomain *domain = open();
  EXPECT_EQ(std::string(QNLSgettext(domain, "k00007")).size(), 6u) << "the catalog was loaded";
  QNLSclosemsgdom(domain);

  // Translations that share their key's text (twice the texts) still load.
  std::string same = build_mo(entries);
  for (std::size_t i = 0; i < 2048; ++i) {
    put_word(same, translations_at + 8 * i, 6, false);
    // Copies the key's offset as raw bytes, so it stays little-endian whatever the host's byte
    // order; the length 6 set above is that of a key.
    std::memcpy(&same[translations_at + 8 * i + 4], &same[28 + 8 * i + 4], 4);
  }
  install(same);
  domain = open();
  EXPECT_STREQ(QNLSgettext(domain, "k00007"), "k00007");
  EXPECT_STREQ(QNLSgettext(domain, "k00008"), "k00008");
  QNLSclosemsgdom(domain);
}

TEST_F(Catalogs, ByteSwappedCatalogLoads) {
  install(build_mo(kSmallCatalog, true));
  QNLSdomain *domain = open();
  EXPECT_STREQ(QNLSgettext(domain, "Summer"), "\xC3\x89t\xC3\xA9");
  QNLSclosemsgdom(domain);
}

TEST_F(Catalogs, TextsStayValidAcrossLanguageChangesAndEachLanguageIsReadOnce) {
  install(build_mo(kSmallCatalog), "fr");
  install(build_mo({{"Hello", "Hallo"}}), "de");
  QNLSdomain *domain = open();
  const char *french = QNLSgettext(domain, "Hello");
  ASSERT_STREQ(french, "Bonjour");
  EXPECT_STREQ(QNLSsetlang("de_DE.UTF-8"), "de");
  EXPECT_STREQ(QNLSgettext(domain, "Hello"), "Hallo");
  EXPECT_STREQ(french, "Bonjour");              // still readable: the French catalog is kept
  fs::remove(dir_ / "fr/LC_MESSAGES/test.mo");  // read once per language: not needed again
  QNLSsetlang("fr");
  EXPECT_STREQ(QNLSgettext(domain, "Hello"), "Bonjour");
  EXPECT_STREQ(french, "Bonjour");
  QNLSclosemsgdom(domain);
}

TEST_F(Catalogs, TranslationsRunWhileAnotherThreadChangesTheLanguage) {
  install(build_mo(kSmallCatalog), "fr");
  install(build_mo({{"Hello", "Hallo"}}), "de");
  QNLSdomain *domain = open();
  std::vector<std::thread> readers;
  // One counter for each thread, so no two threads write the same one. The threads hold references
  // into the vector, which must not be resized while they run.
  std::vector<int> wrong(4, 0);
  for (int &bad : wrong) {
    readers.emplace_back([domain, &bad] {
      for (int i = 0; i < 3000; ++i) {
        const std::string text = QNLSgettext(domain, "Hello");
        // A lookup may fall before or after a change, so the German, French and English results
        // are all right; anything else counts as wrong.
        if (text != "Bonjour" && text != "Hallo" && text != "Hello") ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) QNLSsetlang(i % 3 == 0 ? "de" : i % 3 == 1 ? "en" : "fr");
  // The readers use the domain and the counters, so both the check and the close must wait until
  // all have ended.
  for (std::thread &reader : readers) reader.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  QNLSclosemsgdom(domain);
}

TEST_F(Catalogs, DomainsAreSharedByNameAndCountedOpens) {
  EXPECT_EQ(QNLSopenmsgdom(nullptr, nullptr), nullptr);
  EXPECT_EQ(QNLSopenmsgdom("", nullptr), nullptr);
  QNLSdomain *first = open("shared");
  // The name is already open, so the same domain comes back and the directory given here is
  // ignored, as the query with a null directory confirms.
  QNLSdomain *second = QNLSopenmsgdom("shared", "/dev/null/ignored");
  EXPECT_EQ(first, second);
  EXPECT_STREQ(QNLSsetlocaledir(first, nullptr), dir_.c_str());
  EXPECT_EQ(QNLSfindmsgdom("shared"), first);
  // Two opens need two closes: after the first the domain can still be found, after the second its
  // name is gone.
  QNLSclosemsgdom(first);
  EXPECT_EQ(QNLSfindmsgdom("shared"), second);
  QNLSclosemsgdom(second);
  EXPECT_EQ(QNLSfindmsgdom("shared"), nullptr);
  EXPECT_EQ(QNLSfindmsgdom(nullptr), nullptr);
}

TEST_F(Catalogs, LocaleDirectoryChangeRetriesOnlyAFailedLoad) {
  install(build_mo(kSmallCatalog));
  QNLSdomain *domain = QNLSopenmsgdom("test", "/dev/null/none");
  EXPECT_STREQ(QNLSgettext(domain, "Hello"), "Hello");
  // The failed load for French is remembered until the directory is set again; only then does the
  // next lookup try once more.
  EXPECT_STREQ(QNLSsetlocaledir(domain, dir_.c_str()), dir_.c_str());
  EXPECT_STREQ(QNLSgettext(domain, "Hello"), "Bonjour");
  QNLSsetlocaledir(domain, "/dev/null/none");
  EXPECT_STREQ(QNLSgettext(domain, "Hello"), "Bonjour");  // a loaded catalog stays
  QNLSclosemsgdom(domain);
}

TEST_F(Catalogs, DefaultLocaleDirectoryServesDomainsWithoutTheirOwn) {
  install(build_mo(kSmallCatalog));
  EXPECT_STREQ(QNLSsetlocaledir(nullptr, nullptr), ".");
  EXPECT_STREQ(QNLSsetlocaledir(nullptr, dir_.c_str()), dir_.c_str());
  QNLSdomain *domain = QNLSopenmsgdom("test", "");
  EXPECT_STREQ(QNLSgettext(domain, "Hello"), "Bonjour");
  // An empty directory sets the default back to the current folder. The default belongs to no
  // domain, so without this it would go on naming this test's folder.
  EXPECT_STREQ(QNLSsetlocaledir(nullptr, ""), ".");
  EXPECT_STREQ(QNLSsetlocaledir(domain, nullptr), dir_.c_str());  // copied at open
  QNLSclosemsgdom(domain);
}

TEST_F(Catalogs, SetLangTakesTheLanguageOfALocaleName) {
  // The rows build on each other, since a name that is not accepted leaves the language as it was:
  // after DE gives de, the names english, 1fr and x all still return de, and null returns the sv
  // set just before it. Moving a row can change the results after it.
  const struct {
    const char *given;
    const char *result;
  } cases[] = {
      {"fr_FR.UTF-8", "fr"}, {"C", "en"}, {"POSIX", "en"}, {"DE", "de"},    {"english", "de"},
      {"1fr", "de"},         {"x", "de"}, {"tlh", "tlh"},  {"sv-SE", "sv"}, {nullptr, "sv"},
  };
  for (const auto &c : cases) EXPECT_STREQ(QNLSsetlang(c.given), c.result) << (c.given ? c.given : "null");
}

TEST_F(Catalogs, EmptyLanguageMeansTheUserLocale) {
  // LC_ALL goes before LC_MESSAGES, and that before LANG. An empty variable counts as unset, so
  // the second row gives it, while C is a real choice: in the fifth row it gives en although
  // LC_MESSAGES says it_IT.
  const struct {
    const char *lc_all;
    const char *lc_messages;
    const char *lang;
    const char *result;
  } cases[] = {
      {"pt_BR.UTF-8", "it_IT", "fr_FR", "pt"}, {"", "it_IT", "fr_FR", "it"},  {nullptr, nullptr, "es_ES@euro", "es"},
      {nullptr, nullptr, nullptr, "en"},       {"C", "it_IT", nullptr, "en"}, {"C.UTF-8", nullptr, nullptr, "en"},
      {nullptr, "POSIX", "fr_FR", "en"},
  };
  const auto set = [](const char *name, const char *value) {
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  for (const auto &c : cases) {
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    // No row expects fr, so a call that left the language unchanged would be noticed.
    QNLSsetlang("fr");
    EXPECT_STREQ(QNLSsetlang(""), c.result) << c.result;
  }
}

TEST(PrintfFormats, TranslationsMustTakeTheSameArguments) {
  // A result of 0 means the translation can stand in for the key, 1 that it cannot. Width,
  // precision and flags may differ and %% takes no argument, but the conversions must agree: %ld
  // against %lu gives 1. Without positions in the key, the order and number of arguments must
  // match too.
  const struct {
    const char *key;
    const char *translation;
    int result;
  } cases[] = {
      {"%d files in %s", "%d fichiers dans %s", 0},
      {"%d then %s", "%s puis %d", 1},
      {"%d before %s", "%2$s apres %1$d", 1},  // positions need a positional key
      {"%1$d of %2$s", "%2$s de %1$d", 0},
      {"%1$d of %2$s", "%2$s", 0},  // positional keys allow dropping arguments
      {"%s", "", 1},
      {"%s", "%s %s", 1},
      {"100%% of %s", "%s: 100 %%", 0},
      {"%-10.3f|%5ld", "%5.1f|%ld", 0},
      {"%ld", "%lu", 1},
      {"%jd %zu", "%d %u", 0},  // j and z are length modifiers
      {"%Lg", "%g", 1},         // L is itself a conversion
      {"50%", "50%", 1},        // a % at the end
      {"%s", "%3$s", 1},
      {"%1$s %129$s", "%1$s", 1},  // position above 128
      {"%0$d", "%d", 0},           // 0$ is no position
  };
  for (const auto &c : cases)
    EXPECT_EQ(QNLScmpprtfmt(c.key, c.translation), c.result) << c.key << " / " << c.translation;
}

}  // namespace
