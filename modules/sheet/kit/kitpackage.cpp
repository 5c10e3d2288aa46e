// Builds the package of an xlsx book for its save. A loaded book keeps its package: every
// part is copied as it was (compressed bytes, names, dates), and only the sheets the
// model wrote into are rewritten (kitsheetpatch.cpp), with the shared strings their new
// texts join; a new sheet adds its part, its relationship, its content type and its
// entry in the workbook part. A new book starts from a small package of its own. The
// result is held in memory, for the module's safe save to write: no scratch file is ever
// made.
#include <minizip/zip.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kitpackage.h"

void kit_closesource(kitsource *source) {
  if (source && source->zip) unzClose(source->zip);
  delete source;
}

namespace {

// minizip's own file functions but for the open: close-on-exec ("e"), and the stream
// handed to the source.
voidpf ZCALLBACK opensource(voidpf opaque, const void *path, int) {
  auto *source = static_cast<kitsource *>(opaque);
  source->file = std::fopen(static_cast<const char *>(path), "rbe");
  return source->file;
}

bool filestate(std::FILE *file, int64_t *size, struct timespec *mtime) {
  struct stat st {};
  if (!file || fstat(fileno(file), &st) != 0) return false;
  *size = st.st_size;
  *mtime = st.st_mtim;
  return true;
}

}  // namespace

bool kit_opensource(kitsource *source, const char *path) {
  zlib_filefunc64_def functions{};
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = opensource;
  functions.opaque = source;
  source->zip = unzOpen2_64(path, &functions);
  if (!source->zip) return false;
  return filestate(source->file, &source->loadedsize, &source->loadedmtime);
}

bool kit_sourcechanged(const kitsource &source) {
  int64_t size = 0;
  struct timespec mtime {};
  return !filestate(source.file, &size, &mtime) || size != source.loadedsize ||
         mtime.tv_sec != source.loadedmtime.tv_sec || mtime.tv_nsec != source.loadedmtime.tv_nsec;
}

void kit_markloaded(kitbook *book) {
  for (auto &sheet : book->sheets) {
    sheet->changed = false;
    for (auto &[key, block] : sheet->blocks) block.changed = 0;
  }
}

namespace {

constexpr const char *kContentTypes = "[Content_Types].xml";
constexpr const char *kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char *kWorksheetContent = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr const char *kStringsContent = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";
constexpr const char *kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char *kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

std::string emptysheet() {
  return std::string(kXmlHead) + "<worksheet xmlns=\"" + kMainNs + "\" xmlns:r=\"" + kRelNs +
         "\"><dimension ref=\"A1\"/><sheetData/></worksheet>";
}

// The parts of a new book: content types, the package's and the workbook's relationships,
// the workbook (no sheet yet) and the one cell format every cell has.
std::vector<std::pair<std::string, std::string>> newpackage() {
  const std::string relsns = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string types =
      std::string(kXmlHead) +
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/></Types>";
  const std::string root = std::string(kXmlHead) + "<Relationships xmlns=\"" + relsns +
                           "\"><Relationship Id=\"rId1\" Type=\"" + kRelNs +
                           "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
  const std::string workbook = std::string(kXmlHead) + "<workbook xmlns=\"" + kMainNs + "\" xmlns:r=\"" + kRelNs +
                               "\"><bookViews><workbookView/></bookViews><sheets/><calcPr fullCalcOnLoad=\"1\"/>"
                               "</workbook>";
  const std::string rels = std::string(kXmlHead) + "<Relationships xmlns=\"" + relsns +
                           "\"><Relationship Id=\"rId1\" Type=\"" + kRelNs +
                           "/styles\" Target=\"styles.xml\"/></Relationships>";
  const std::string styles =
      std::string(kXmlHead) + "<styleSheet xmlns=\"" + kMainNs +
      "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
      "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
      "patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/><right/><top/><bottom/>"
      "<diagonal/></border></borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
      "borderId=\"0\"/></cellStyleXfs><cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
      "borderId=\"0\" xfId=\"0\"/></cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" "
      "builtinId=\"0\"/></cellStyles></styleSheet>";
  return {{kContentTypes, types},
          {"_rels/.rels", root},
          {"xl/workbook.xml", workbook},
          {"xl/_rels/workbook.xml.rels", rels},
          {"xl/styles.xml", styles}};
}

bool samename(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// One part of the package being built: copied from the source, or given new content.
struct PackagePart {
  std::string name;
  bool fromsource = false;
  unz64_file_pos pos{};
  unz_file_info64 info{};
  std::string content;  // when not from the source
  bool dropped = false;
};

// The zip archive being written, in memory: minizip's file functions over a string.
struct MemoryFile {
  std::string bytes;
  std::size_t pos = 0;
  bool failed = false;
};

voidpf ZCALLBACK memopen(voidpf opaque, const void *, int) { return opaque; }
uLong ZCALLBACK memread(voidpf, voidpf, void *, uLong) { return 0; }
uLong ZCALLBACK memwrite(voidpf, voidpf stream, const void *buf, uLong size) {
  auto *f = static_cast<MemoryFile *>(stream);
  try {
    if (f->pos + size > f->bytes.size()) f->bytes.resize(f->pos + size);
    std::memcpy(&f->bytes[f->pos], buf, size);
  } catch (const std::exception &) {  // no exception may cross minizip's C frames
    f->failed = true;
    return 0;
  }
  f->pos += size;
  return size;
}
ZPOS64_T ZCALLBACK memtell(voidpf, voidpf stream) { return static_cast<MemoryFile *>(stream)->pos; }
long ZCALLBACK memseek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto *f = static_cast<MemoryFile *>(stream);
  const ZPOS64_T base = origin == ZLIB_FILEFUNC_SEEK_CUR   ? f->pos
                        : origin == ZLIB_FILEFUNC_SEEK_END ? f->bytes.size()
                                                           : 0;
  if (base + offset > f->bytes.size()) return -1;
  f->pos = static_cast<std::size_t>(base + offset);
  return 0;
}
int ZCALLBACK memclose(voidpf, voidpf) { return 0; }
int ZCALLBACK memerror(voidpf, voidpf stream) { return static_cast<MemoryFile *>(stream)->failed ? 1 : 0; }

class Builder {
 public:
  explicit Builder(kitbook *book) : book_(book) {}
  bool build(std::string *zip);

 private:
  bool fail(const std::string &why) { return kit_fail(book_, why) != 0; }
  bool listsource();
  PackagePart *find(const std::string &name);
  bool read(PackagePart &part, std::string *content);
  bool replace(const std::string &name, std::string content);
  bool edit(const std::string &name, const std::string &xml, std::vector<kitedit> edits);
  bool scanpart(const std::string &name, std::string *xml, std::vector<kitxmltag> *tags);
  bool registerpart(const std::string &part, const std::string &target, const std::string &type,
                    const std::string &content, std::string *id);
  bool addsheet(const kitsheet &sheet, std::string *partname);
  bool findstrings();
  bool scanroot(const std::string &name, std::string *xml, kitxmltag *root, std::size_t *items);
  bool writestrings();
  bool patchsheet(const kitsheet &sheet, const std::string &partname);
  bool forgetcalcchain();
  bool recalculate();
  bool write(std::string *zip);
  bool copyraw(zipFile out, PackagePart &part);
  bool writenew(zipFile out, const PackagePart &part);

  kitbook *book_;
  unzFile source_ = nullptr;
  std::string workbook_ = "xl/workbook.xml";
  std::vector<PackagePart> parts_;
  kitnewstrings strings_;
  std::string strings_part_;
};

bool Builder::listsource() {
  for (int status = unzGoToFirstFile(source_); status == UNZ_OK; status = unzGoToNextFile(source_)) {
    PackagePart part;
    char name[1024];
    if (unzGetCurrentFileInfo64(source_, &part.info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
        part.info.size_filename >= sizeof name || unzGetFilePos64(source_, &part.pos) != UNZ_OK)
      return fail("the workbook's package cannot be read again");
    part.name = name;
    part.fromsource = true;
    parts_.push_back(std::move(part));
  }
  return true;
}

PackagePart *Builder::find(const std::string &name) {
  for (PackagePart &p : parts_)
    if (!p.dropped && samename(p.name, name)) return &p;
  return nullptr;
}

bool Builder::read(PackagePart &part, std::string *content) {
  if (!part.fromsource) return *content = part.content, true;
  if (part.info.uncompressed_size > static_cast<ZPOS64_T>(kit_maxpartbytes))
    return fail("the part '" + part.name + "' decompresses to too many bytes");
  if (unzGoToFilePos64(source_, &part.pos) != UNZ_OK || unzOpenCurrentFile(source_) != UNZ_OK)
    return fail("cannot read the part '" + part.name + "'");
  content->assign(static_cast<std::size_t>(part.info.uncompressed_size), '\0');
  const int got =
      content->empty() ? 0 : unzReadCurrentFile(source_, content->data(), static_cast<unsigned>(content->size()));
  char extra = 0;
  const bool whole = got == static_cast<int>(content->size()) && unzReadCurrentFile(source_, &extra, 1) == 0;
  if (unzCloseCurrentFile(source_) != UNZ_OK || !whole) return fail("the part '" + part.name + "' is damaged");
  return true;
}

bool Builder::replace(const std::string &name, std::string content) {
  if (PackagePart *p = find(name)) {
    p->content = std::move(content);
    p->fromsource = false;
    return true;
  }
  PackagePart part;
  part.name = name;
  part.content = std::move(content);
  parts_.push_back(std::move(part));
  return true;
}

bool Builder::scanpart(const std::string &name, std::string *xml, std::vector<kitxmltag> *tags) {
  PackagePart *part = find(name);
  if (!part) return fail("the workbook has no part '" + name + "'");
  if (!read(*part, xml)) return false;
  std::string error;
  if (!kit_scanxml(*xml, tags, &error)) return fail("the part '" + name + "': " + error);
  return true;
}

bool Builder::edit(const std::string &name, const std::string &xml, std::vector<kitedit> edits) {
  return edits.empty() || replace(name, kit_applyedits(xml, std::move(edits)));
}

// Text put as the last child of an element: before its end tag, or in place of its
// empty-element tag.
kitedit appendchild(const std::string &xml, const kitxmltag &tag, const std::string &child) {
  if (tag.close != std::string::npos) return {tag.close, 0, child};
  std::string open = xml.substr(tag.start, tag.length);
  const std::size_t slash = open.rfind('/');
  open = open.substr(0, slash) + ">";
  return {tag.start, tag.length, open + child + "</" + tag.name + ">"};
}

// Whether a tag of a relationships part is a relationship of the type that ends so,
// with a target.
bool relationof(const kitxmltag &tag, const std::string &suffix) {
  const std::string type = tag.attr("Type") ? tag.attr("Type") : "";
  return tag.depth == 1 && tag.attr("Target") && type.size() >= suffix.size() &&
         type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The edit that takes an element out, end tag and content included.
kitedit removal(const std::string &xml, const kitxmltag &tag) {
  const std::size_t end = tag.close == std::string::npos ? tag.start + tag.length : xml.find('>', tag.close) + 1;
  return {tag.start, end - tag.start, ""};
}

const kitxmltag *findtag(const std::vector<kitxmltag> &tags, const char *local, int depth) {
  for (const kitxmltag &t : tags)
    if (t.depth == depth && std::strcmp(kit_localname(t.name.c_str()), local) == 0) return &t;
  return nullptr;
}

// A new part of the workbook: its relationship from the workbook (the first free rIdN,
// given in *id) and its content type.
bool Builder::registerpart(const std::string &part, const std::string &target, const std::string &type,
                           const std::string &content, std::string *id) {
  const std::string relsname = kit_relspart(workbook_);
  std::string rels, types;
  std::vector<kitxmltag> relstags, typetags;
  if (!scanpart(relsname, &rels, &relstags) || !scanpart(kContentTypes, &types, &typetags)) return false;
  id->clear();
  for (int n = 1; id->empty(); ++n) {
    *id = "rId" + std::to_string(n);
    for (const kitxmltag &t : relstags)
      if (t.attr("Id") && *id == t.attr("Id")) id->clear();
  }
  const kitxmltag *relsroot = findtag(relstags, "Relationships", 0);
  const kitxmltag *typesroot = findtag(typetags, "Types", 0);
  if (!relsroot || !typesroot) return fail("the workbook's package has no room for the part '" + part + "'");
  const std::string relation = "<" + relsroot->prefix() + "Relationship Id=\"" + *id + "\" Type=\"" + kRelNs + "/" +
                               type + "\" Target=\"" + target + "\"/>";
  const std::string override =
      "<" + typesroot->prefix() + "Override PartName=\"/" + part + "\" ContentType=\"" + content + "\"/>";
  return edit(relsname, rels, {appendchild(rels, *relsroot, relation)}) &&
         edit(kContentTypes, types, {appendchild(types, *typesroot, override)});
}

// The number of a new sheet: one past the largest the workbook's sheets have, or when
// that is past the largest the format has (an unsigned 32-bit number), the first free
// one. False when none is free.
bool newsheetid(const std::vector<kitxmltag> &booktags, unsigned long long *id) {
  constexpr unsigned long long kLargestId = 0xffffffffu;
  std::vector<unsigned long long> taken;
  for (const kitxmltag &t : booktags)
    if (t.depth == 2 && std::strcmp(kit_localname(t.name.c_str()), "sheet") == 0 && t.attr("sheetId"))
      taken.push_back(std::strtoull(t.attr("sheetId"), nullptr, 10));  // saturates at its largest
  std::sort(taken.begin(), taken.end());
  if (taken.empty() || taken.back() < kLargestId) return *id = taken.empty() ? 1 : taken.back() + 1, true;
  *id = 1;
  for (const unsigned long long n : taken)
    if (n == *id) ++*id;
  return *id <= kLargestId;
}

// A new sheet: its part (the first free worksheets/sheetN.xml), registered, and its
// entry at the end of the workbook's sheets.
bool Builder::addsheet(const kitsheet &sheet, std::string *partname) {
  const std::string folder = kit_folderof(workbook_);
  std::string target, id, book;
  for (int n = 1;; ++n) {
    target = "worksheets/sheet" + std::to_string(n) + ".xml";
    if (!find(folder + target)) break;
  }
  *partname = folder + target;
  std::vector<kitxmltag> booktags;
  if (!registerpart(*partname, target, "worksheet", kWorksheetContent, &id) || !scanpart(workbook_, &book, &booktags))
    return false;
  const kitxmltag *sheets = findtag(booktags, "sheets", 1);
  if (!sheets) return fail("the workbook has no list of sheets");
  unsigned long long sheetid = 0;
  if (!newsheetid(booktags, &sheetid)) return fail("the workbook's sheet numbers leave none for another sheet");
  // The relationship namespace under the prefix the workbook binds it to, else declared
  // on the entry itself.
  std::string ridattr = "r:id";
  std::string declaration = std::string(" xmlns:r=\"") + kRelNs + "\"";
  for (const auto &[name, value] : booktags.front().attrs)
    if (name.rfind("xmlns:", 0) == 0 && value == kRelNs) ridattr = name.substr(6) + ":id", declaration.clear();
  const std::string entry = "<" + sheets->prefix() + "sheet name=\"" + kit_xmlescape(sheet.name) + "\" sheetId=\"" +
                            std::to_string(sheetid) + "\" " + ridattr + "=\"" + id + "\"" + declaration + "/>";
  return edit(workbook_, book, {appendchild(book, *sheets, entry)}) && replace(*partname, emptysheet());
}

// Where the book's shared strings are and how many items they hold: new texts follow.
bool Builder::findstrings() {
  std::string rels, xml;
  std::vector<kitxmltag> tags;
  if (!scanpart(kit_relspart(workbook_), &rels, &tags)) return false;
  for (const kitxmltag &t : tags)
    if (relationof(t, "/sharedStrings")) strings_part_ = kit_resolvetarget(kit_folderof(workbook_), t.attr("Target"));
  kitxmltag root;
  return strings_part_.empty() || !find(strings_part_) || scanroot(strings_part_, &xml, &root, &strings_.base);
}

// A part's root element and its count of shared-string items.
bool Builder::scanroot(const std::string &name, std::string *xml, kitxmltag *root, std::size_t *items) {
  PackagePart *part = find(name);
  if (!part) return fail("the workbook has no part '" + name + "'");
  std::string error;
  return read(*part, xml) &&
         (kit_scanroot(*xml, root, "si", items, &error) || fail("the part '" + name + "': " + error));
}

// The texts written go at the end of the shared strings (a part made for them when the
// book has none); the counts of its root follow.
bool Builder::writestrings() {
  if (strings_.added.empty()) return true;
  if (strings_part_.empty() || !find(strings_part_)) {
    const std::string folder = kit_folderof(workbook_);
    strings_part_ = folder + "sharedStrings.xml";
    for (int n = 1; find(strings_part_); ++n) strings_part_ = folder + "sharedStrings" + std::to_string(n) + ".xml";
    std::string id, items;
    for (const std::string &text : strings_.added) items += kit_stringitem(text, "");
    return registerpart(strings_part_, strings_part_.substr(folder.size()), "sharedStrings", kStringsContent, &id) &&
           replace(strings_part_, std::string(kXmlHead) + "<sst xmlns=\"" + kMainNs + "\" count=\"" +
                                      std::to_string(strings_.refs) + "\" uniqueCount=\"" +
                                      std::to_string(strings_.added.size()) + "\">" + items + "</sst>");
  }
  std::string xml;
  kitxmltag root;
  std::size_t held = 0;
  if (!scanroot(strings_part_, &xml, &root, &held)) return false;
  std::string items, start = "<" + root.name;
  for (const std::string &text : strings_.added) items += kit_stringitem(text, root.prefix());
  for (const auto &[name, value] : root.attrs) {
    std::string v = value;
    const char *local = kit_localname(name.c_str());
    if (std::strcmp(local, "count") == 0) v = std::to_string(std::strtoull(value.c_str(), nullptr, 10) + strings_.refs);
    if (std::strcmp(local, "uniqueCount") == 0) v = std::to_string(strings_.base + strings_.added.size());
    start += " " + name + "=\"" + kit_xmlescape(v) + "\"";
  }
  if (root.close == std::string::npos)
    return edit(strings_part_, xml, {{root.start, root.length, start + ">" + items + "</" + root.name + ">"}});
  return edit(strings_part_, xml, {{root.start, root.length, start + ">"}, {root.close, 0, items}});
}

bool Builder::patchsheet(const kitsheet &sheet, const std::string &partname) {
  PackagePart *part = find(partname);
  if (!part) return fail("the workbook has no part '" + partname + "'");
  std::string xml, patched, error;
  if (!read(*part, &xml)) return false;
  if (!kit_patchsheet(xml, sheet, &strings_, &patched, &error)) return fail("the sheet '" + sheet.name + "': " + error);
  return replace(partname, std::move(patched));
}

// The calculation chain lists the formula cells; once cells changed it may name one that
// holds a value now, which spreadsheet programs take for a damaged file. Without it they
// build it anew.
bool Builder::forgetcalcchain() {
  const std::string relsname = kit_relspart(workbook_);
  std::string rels, types;
  std::vector<kitxmltag> relstags, typetags;
  if (!scanpart(relsname, &rels, &relstags)) return false;
  std::vector<kitedit> reledits, typeedits;
  for (const kitxmltag &t : relstags) {
    if (!relationof(t, "/calcChain")) continue;
    const std::string part = kit_resolvetarget(kit_folderof(workbook_), t.attr("Target"));
    reledits.push_back(removal(rels, t));
    if (PackagePart *p = find(part)) p->dropped = true;
    if (typetags.empty() && !scanpart(kContentTypes, &types, &typetags)) return false;
    for (const kitxmltag &o : typetags)
      if (o.depth == 1 && o.attr("PartName") && samename(o.attr("PartName"), "/" + part))
        typeedits.push_back(removal(types, o));
  }
  return edit(relsname, rels, std::move(reledits)) && edit(kContentTypes, types, std::move(typeedits));
}

// Formulas whose inputs changed hold stale cached values: the workbook asks for a full
// calculation when it is opened.
bool Builder::recalculate() {
  std::string book;
  std::vector<kitxmltag> tags;
  if (!scanpart(workbook_, &book, &tags)) return false;
  const kitxmltag *calc = findtag(tags, "calcPr", 1);
  if (!calc) return true;
  const char *full = calc->attr("fullCalcOnLoad");
  if (full && (std::strcmp(full, "1") == 0 || std::strcmp(full, "true") == 0)) return true;
  // The start tag again, its other attributes as they were and the calculation asked for
  // (also where the book said "0").
  std::string tag = "<" + calc->name;
  for (const auto &[name, value] : calc->attrs)
    if (std::strcmp(kit_localname(name.c_str()), "fullCalcOnLoad") != 0)
      tag += " " + name + "=\"" + kit_xmlescape(value) + "\"";
  tag += " fullCalcOnLoad=\"1\"";
  tag += calc->close == std::string::npos ? "/>" : ">";
  return edit(workbook_, book, {{calc->start, calc->length, tag}});
}

// An entry of the new archive for the part, keeping the flag that says its name is UTF-8.
bool openentry(zipFile out, const PackagePart &part, const zip_fileinfo &zi, int method, int level, bool raw,
               int zip64) {
  constexpr uLong kUtf8Name = 0x800;
  return zipOpenNewFileInZip4_64(out, part.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, method, level,
                                 raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
                                 part.info.flag & kUtf8Name, zip64) == ZIP_OK;
}

bool Builder::copyraw(zipFile out, PackagePart &part) {
  if (part.info.flag & 1) return fail("the part '" + part.name + "' is encrypted");
  int method = 0, level = 0;
  if (unzGoToFilePos64(source_, &part.pos) != UNZ_OK || unzOpenCurrentFile2(source_, &method, &level, 1) != UNZ_OK)
    return fail("cannot read the part '" + part.name + "'");
  zip_fileinfo zi{};
  zi.dosDate = part.info.dosDate;
  zi.internal_fa = part.info.internal_fa;
  zi.external_fa = part.info.external_fa;
  const int zip64 = part.info.uncompressed_size >= 0xffffffffu || part.info.compressed_size >= 0xffffffffu;
  bool good = openentry(out, part, zi, method, level, true, zip64);
  std::vector<char> chunk(64 * 1024);
  ZPOS64_T copied = 0;
  while (good) {
    const int got = unzReadCurrentFile(source_, chunk.data(), static_cast<unsigned>(chunk.size()));
    if (got <= 0) {
      good = got == 0;
      break;
    }
    copied += static_cast<ZPOS64_T>(got);
    good = zipWriteInFileInZip(out, chunk.data(), static_cast<unsigned>(got)) == ZIP_OK;
  }
  good = good && copied == part.info.compressed_size;
  const int closedin = unzCloseCurrentFile(source_);
  const bool closed = zipCloseFileInZipRaw64(out, part.info.uncompressed_size, part.info.crc) == ZIP_OK;
  if (!good || !closed || closedin != UNZ_OK) return fail("cannot copy the part '" + part.name + "'");
  return true;
}

bool Builder::writenew(zipFile out, const PackagePart &part) {
  zip_fileinfo zi{};
  if (part.info.dosDate) {  // a rewritten part keeps its entry's date
    zi.dosDate = part.info.dosDate;
    zi.external_fa = part.info.external_fa;
  } else {
    zi.tmz_date = {0, 0, 0, 1, 0, 1980};  // a fixed date: the same book gives the same bytes
  }
  const int zip64 = part.content.size() >= 0xffffffffu;
  bool good = openentry(out, part, zi, Z_DEFLATED, Z_DEFAULT_COMPRESSION, false, zip64);
  for (std::size_t done = 0; good && done < part.content.size();) {
    const std::size_t n = std::min<std::size_t>(part.content.size() - done, 1u << 20);
    good = zipWriteInFileInZip(out, part.content.data() + done, static_cast<unsigned>(n)) == ZIP_OK;
    done += n;
  }
  const bool closed = zipCloseFileInZip(out) == ZIP_OK;
  return (good && closed) || fail("cannot write the part '" + part.name + "'");
}

bool Builder::write(std::string *zip) {
  MemoryFile file;
  zlib_filefunc64_def functions{};
  functions.zopen64_file = memopen;
  functions.zread_file = memread;
  functions.zwrite_file = memwrite;
  functions.ztell64_file = memtell;
  functions.zseek64_file = memseek;
  functions.zclose_file = memclose;
  functions.zerror_file = memerror;
  functions.opaque = &file;
  zipFile out = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions);
  if (!out) return fail("out of memory");
  bool good = true;
  for (PackagePart &part : parts_) {
    if (!good || part.dropped) continue;
    good = part.fromsource ? copyraw(out, part) : writenew(out, part);
  }
  const bool closed = zipClose(out, nullptr) == ZIP_OK;
  if (good && (!closed || file.failed)) good = fail("out of memory");
  if (good) *zip = std::move(file.bytes);
  return good;
}

bool Builder::build(std::string *zip) {
  if (book_->source) {
    if (kit_sourcechanged(*book_->source))
      return fail("the file the workbook was loaded from has been changed since: load it again");
    source_ = book_->source->zip;
    workbook_ = book_->source->workbook;
    if (!listsource()) return false;
  } else {
    for (auto &[name, content] : newpackage()) replace(name, std::move(content));
    if (book_->sheets.empty() && !kit_appendsheet(book_, "Sheet1")) return false;  // a book holds a sheet
  }
  if (!findstrings()) return false;
  bool changed = false;
  for (const auto &sheet : book_->sheets) {
    std::string partname = sheet->part;
    if (partname.empty() && !addsheet(*sheet, &partname)) return false;
    if (!sheet->changed) continue;
    if (!patchsheet(*sheet, partname)) return false;
    changed = true;
  }
  if (!writestrings()) return false;
  if (changed && book_->source && !(forgetcalcchain() && recalculate())) return false;
  return write(zip);
}

}  // namespace

int kit_buildxlsx(kitbook *book, std::string *zip) {
  book->failed = false;
  book->error.clear();
  try {
    return Builder(book).build(zip) ? 1 : 0;
  } catch (const std::bad_alloc &) {
    return kit_fail(book, "out of memory");
  } catch (const std::length_error &) {
    return kit_fail(book, "out of memory");
  }
}
