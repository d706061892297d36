// Reading ASC MHL histories and classic MHL lists: the lenient element
// reader, the chain proof, the merge of generations, and roll finding.
#include <set>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "fsio.h"
#include "ignore.h"
#include "mhl.h"

namespace tirn {
namespace {

using test::TempDir;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

// Wraps read_hash_entries: a failed read is reported as a test failure along with the XML, and an
// empty list comes back so the caller's size assertion fails rather than reading an error as a
// value.
std::vector<HistoryEntry> entries(std::string_view xml) {
  auto r = read_hash_entries(xml);
  EXPECT_TRUE(r) << xml;
  return r ? *r : std::vector<HistoryEntry>{};
}

// One hash list mixes prefixed and unprefixed names, a byte-order mark, a DOCTYPE with an entity,
// and damaged attributes, sizes and entities, to show which parts the reader keeps and which it
// lets pass.
TEST(ElementReader, LenientWhereFilesDiffer) {
  // Prefixes, trimmed digests, self-closing digests, bad sizes.
  auto e = entries(
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY y \"z\">]>\n"
      "<mhl:hashlist xmlns:mhl=\"urn:ASC:MHL:v2.0\">"
      "<mhl:hash><mhl:path mhl:size=\"5\">A/b.mov</mhl:path><mhl:xxh64> \n ABcd12 \t</mhl:xxh64></mhl:hash>"
      "<hash><path size=\"12x\">c</path><xxh64 action=\"verified\"/></hash>"
      "<hash><md5 action=\"failed\">aa</md5><xxh64>bb</xxh64></hash>"
      "<hash><path size=\"1\" size=\"2\" junk x=3 y='&bogus;'>d&amp;e</path></hash>"
      "<hash><path>&nbsp;gone</path></hash>"
      "<hash><path>a<!-- note -->b<![CDATA[<c>]]></path></hash>"
      "<directoryhash><path>A</path><content><xxh64>ff</xxh64></content></directoryhash>"
      "<hash><path>unfinished</path>");
  // Eight hash-like elements give six entries: the directoryhash adds no file, and the last hash,
  // which never closes, adds none.
  ASSERT_EQ(e.size(), 6u);
  // The "mhl:" prefix is dropped. The digest loses the blanks, line feed and tab around it but
  // keeps its mixed case, and with no action attribute it counts as "original".
  EXPECT_EQ(e[0].path, "A/b.mov");
  EXPECT_EQ(e[0].size, 5);
  ASSERT_EQ(e[0].digests.size(), 1u);
  EXPECT_EQ(e[0].digests[0].digest, "ABcd12");
  EXPECT_EQ(e[0].digests[0].action, "original");

  // The size "12x" reads as 0, not as missing; only an entry with no path element at all has no
  // size.
  EXPECT_EQ(e[1].size, 0);
  ASSERT_EQ(e[1].digests.size(), 1u);
  EXPECT_EQ(e[1].digests[0].digest, "");
  EXPECT_EQ(e[1].digests[0].action, "original");  // a self-closing tag's attributes are not read

  // A hash without a path element still counts, with an empty path.
  EXPECT_EQ(e[2].path, "");
  EXPECT_FALSE(e[2].size.has_value());
  ASSERT_EQ(e[2].digests.size(), 2u);
  EXPECT_EQ(e[2].digests[0].action, "failed");
  EXPECT_EQ(e[2].digests[1].action, "original");  // the action text of the latest digest start tag

  // "&amp;" is decoded, and of two size attributes the first one, 1, is kept; the junk attribute
  // and the undeclared "&bogus;" do not fail the read.
  EXPECT_EQ(e[3].path, "d&e");
  EXPECT_EQ(e[3].size, 1);
  // An undeclared entity such as "&nbsp;" in a path's text leaves the path empty instead of
  // keeping the rest of the text.
  EXPECT_EQ(e[4].path, "");
  // The comment is dropped and the CDATA content is kept as it stands, markup included.
  EXPECT_EQ(e[5].path, "ab<c>");

  // Each start and end tag is its own node, so <a>, <b/> and </a> give four nodes. The prefixed
  // p:x is read as x and holds 2, a reference to character zero leaves its attribute empty, and
  // the text "t" is carried by the final end node.
  auto nodes = parse_mhl_xml("<a x='1' p:x=\"2\" bad=\"&#0;\"><b/>t</a>");
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 4u);
  EXPECT_EQ(nodes->at(0).attributes.at("x"), "2");
  EXPECT_EQ(nodes->at(0).attributes.at("bad"), "");
  EXPECT_EQ(nodes->at(3).text, "t");
}

// Each of these fails as a whole: wrong nesting, an end tag with no start, an extra end tag, a tag
// cut off inside, an unclosed comment, an unclosed attribute quote, and an unclosed CDATA section.
TEST(ElementReader, BrokenMarkupFails) {
  for (const char* bad : {"<a><b></a></b>", "</a>", "<a></a></a>", "<a><b", "<a><!-- open",
                          "<a x=\"1></a>", "<![CDATA[x"}) {
    EXPECT_FALSE(parse_mhl_xml(bad)) << bad;
  }
  // Blanks before '>' in an end tag are accepted, and empty input is no error.
  EXPECT_TRUE(parse_mhl_xml("<a></a  >"));
  EXPECT_TRUE(parse_mhl_xml(""));
  // Elements still open when the text ends are accepted, unlike "<a><b", where the text ends
  // inside a tag.
  EXPECT_TRUE(parse_mhl_xml("<a><b>text, then the end of the file"));
}

TEST(ElementReader, PiecesReadAsTheWhole) {
  // A generation is read a piece at a time; an item, a text, an entity, a
  // UTF-8 character or the byte-order mark cut at a piece's end must read
  // as in one piece, and an error must name the same byte.
  auto whole = [](std::string_view xml) {
    // Renders every node as its kind, name, attributes and text in one string, so the two ways of
    // reading are compared as strings; an error renders as its message, so both ways must also
    // report the same place.
    std::string out;
    auto nodes = parse_mhl_xml(xml);
    if (!nodes) return "error: " + nodes.error();
    for (const auto& n : *nodes) {
      out += (n.start ? "<" : "</") + n.name;
      for (const auto& [k, v] : n.attributes) out += " " + k + "=" + v;
      out += ">" + n.text + "|";
    }
    return out;
  };
  auto in_pieces = [](std::string_view xml, std::size_t size) {
    std::string out;
    // The callback is called for each node as soon as feed completes it, so out grows across
    // pieces.
    MhlXmlReader reader([&](const MhlNode& n) {
      out += (n.start ? "<" : "</") + n.name;
      for (const auto& [k, v] : n.attributes) out += " " + k + "=" + v;
      out += ">" + n.text + "|";
    });
    // Cuts the text into pieces of size bytes, the last one possibly shorter, and stops at the
    // first error a piece returns.
    for (std::size_t at = 0; at < xml.size(); at += size)
      if (auto r = reader.feed(xml.substr(at, size)); !r) return "error: " + r.error();
    // finish runs after the last piece so that text ending in the middle of an item is judged as
    // the whole parse judges it.
    if (auto r = reader.finish(); !r) return "error: " + r.error();
    return out;
  };
  // The first text puts '>' inside an entity value, a quoted attribute and a comment, and adds an
  // entity, a two-byte character and a BOM, so that the small piece sizes cut through each of
  // them; "\xEF\xBB" is a BOM cut short.
  const std::string texts[] = {
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY y \"z>\">]>\n<h:a k=\"v&amp;w\" q='>'>"
      "caf\xC3\xA9 &lt;1&gt;<!-- a > b --><![CDATA[<c>]]><b/>tail</h:a>",
      "<a><b></a></b>", "<a></a></a>", "<a><b", "<a><!-- open", "<a x=\"1></a>", "<![CDATA[x",
      "<a>text, then the end of the file", "\xEF\xBB", ""};
  // With pieces of 1, 2 and 5 bytes every item is cut somewhere; 64 bytes reads most texts here in
  // one or two pieces.
  for (const auto& xml : texts)
    for (std::size_t size : {1, 2, 5, 64}) EXPECT_EQ(in_pieces(xml, size), whole(xml)) << xml << " / " << size;
}

// An item or a nesting larger than any real list holds is refused as soon as
// it passes the bound, read whole or in pieces, so memory stays flat.
TEST(MhlXml, ItemsLargerThanAnyRealOneAreRefused) {
  // 17u << 20 is 17 × 1,048,576 = 17,825,792 bytes; each case puts that run into a different kind
  // of item.
  const std::string huge(17u << 20, 'x');
  std::string deep;
  // 2000 nested start tags that never close.
  for (int i = 0; i < 2000; ++i) deep += "<a>";
  const std::string cases[] = {
      "<hashlist><path>" + huge + "</path></hashlist>",             // text
      "<hashlist><path a=\"" + huge + "\"/></hashlist>",           // a tag
      "<hashlist><!--" + huge + "--></hashlist>",                    // a comment
      "<hashlist><path><![CDATA[" + huge + "]]></path></hashlist>",  // CDATA
      deep,
  };
  // Each case is fed in pieces of 1 << 20 = 1,048,576 bytes, and feeding stops at the first error,
  // so the error must come while the item is still being read.
  for (const auto& xml : cases) {
    SCOPED_TRACE(xml.substr(0, 20));
    MhlXmlReader reader([](const MhlNode&) {});
    std::string error;
    for (std::size_t at = 0; at < xml.size() && error.empty(); at += 1 << 20)
      if (auto r = reader.feed(std::string_view(xml).substr(at, 1 << 20)); !r) error = r.error();
    // finish is called only when every piece was taken, so deep nesting may be refused either by
    // feed or at the end.
    if (error.empty())
      if (auto r = reader.finish(); !r) error = r.error();
    // Either message is accepted, since the text cases hit the size bound and the deep case hits
    // the nesting bound.
    EXPECT_TRUE(error.find("larger than any real one") != std::string::npos ||
                error.find("deeper than any real list") != std::string::npos)
        << error;
  }
  // A real-sized list still reads.
  EXPECT_TRUE(parse_mhl_xml("<hashlist><path>" + std::string(1 << 20, 'x') + "</path></hashlist>"));
}

// A generation as another ASC MHL v2 tool writes it: a c4 beside other
// digests, creation dates on paths, several authors, a references block.
std::string other_tool_generation(const std::string& hashes) {
  // Builds a whole generation: creator and process information, an ignore block holding
  // ".DS_Store", and the given hash elements between <hashes> tags. The ignore block's exact text
  // is relied on by a later test that replaces it.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n"
         "  <creatorinfo>\n"
         "    <creationdate>2024-05-01T10:00:00+00:00</creationdate>\n"
         "    <hostname>lab</hostname>\n"
         "    <tool version=\"1.1\">ascmhl.py</tool>\n"
         "    <author email=\"a@b.org\" role=\"Data Manager\">A</author>\n"
         "    <author>B</author>\n"
         "    <location>Stage 4</location>\n"
         "  </creatorinfo>\n"
         "  <processinfo>\n"
         "    <process>transfer</process>\n"
         "    <ignore><pattern>.DS_Store</pattern></ignore>\n"
         "  </processinfo>\n"
         "  <hashes>\n" + hashes +
         "  </hashes>\n"
         "</hashlist>\n";
}

// Builds one hash element whose path carries a size and two dates; the digest elements are
// inserted verbatim, so the caller supplies their indentation and line feeds.
std::string hash_element(const std::string& path, int size, const std::string& digests) {
  return "    <hash>\n      <path size=\"" + std::to_string(size) +
         "\" creationdate=\"2024-05-01T09:00:00+00:00\" lastmodificationdate=\"2024-05-01T09:00:00+00:00\">" +
         path + "</path>\n" + digests + "    </hash>\n";
}

// Writes a history under root/ascmhl, with chain keeping one entry per generation in the order add
// was called.
struct History {
  fs::path root;
  std::vector<ChainEntry> chain;
  // Records the C4 id of exactly the text written, so the chain proves the file as long as
  // write_chain_as_is is called after the last change.
  void add(std::uint32_t seq, const std::string& name, const std::string& text) {
    write_file(root / "ascmhl" / name, text);
    chain.push_back({seq, name, c4_id(text)});
  }
  // Writes the chain in the order given, as another tool might.
  void write_chain_as_is() {
    // Sequence numbers are written as given and not sorted, so a chain can list generation 2
    // before 1.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n";
    for (const auto& e : chain)
      text += "  <hashlist sequencenr=\"" + std::to_string(e.sequence) + "\">\n    <path>" + e.path +
              "</path>\n    <c4>" + e.c4 + "</c4>\n  </hashlist>\n";
    text += "</ascmhldirectory>\n";
    // Must be called again after any change to chain, such as a changed c4 or path, for that
    // change to reach the file.
    write_file(root / "ascmhl/ascmhl_chain.xml", text);
  }
};

// Generation 2 is added first, so the chain lists it before generation 1 and the reader must order
// the generations by sequence number.
TEST(History, OtherToolsOrderMergeAndNewest) {
  TempDir dir;
  History h{dir / "R", {}};
  // A C4 digest of the text "x" is placed before the md5 and xxh64 digests of keep.mov.
  const std::string c4 = "<c4 action=\"original\" hashdate=\"2024-05-01T10:00:00+00:00\">" + c4_id("x") + "</c4>\n";
  h.add(2, "0002_R_2024-05-02_100000Z.mhl",
        other_tool_generation(
            hash_element("keep.mov", 3,
                         "      <xxh64 action=\"verified\" hashdate=\"2024-05-02T10:00:00+00:00\">2222222222222222</xxh64>\n") +
            hash_element("late.mov", 4,
                         "      <xxh64 action=\"verified\" hashdate=\"2024-05-02T10:00:00+00:00\">4444444444444444</xxh64>\n") +
            hash_element("lost.mov", 5,
                         "      <xxh64 action=\"failed\" hashdate=\"2024-05-02T10:00:00+00:00\">5555555555555555</xxh64>\n")));
  h.add(1, "0001_R_2024-05-01_100000Z.mhl",
        other_tool_generation(
            hash_element("keep.mov", 3,
                         c4 + "      <md5 action=\"original\" hashdate=\"2024-05-01T10:00:00+00:00\">d41d8cd98f00b204e9800998ecf8427e</md5>\n"
                              "      <xxh64 action=\"original\" hashdate=\"2024-05-01T10:00:00+00:00\">1111111111111111</xxh64>\n") +
            hash_element("late.mov", 4,
                         "      <xxh64 action=\"failed\" hashdate=\"2024-05-01T10:00:00+00:00\">3333333333333333</xxh64>\n") +
            hash_element("Clips/md5.mov", 6,
                         "      <md5 action=\"original\" hashdate=\"2024-05-01T10:00:00+00:00\">900150983cd24fb0d6963f7d28e17f72</md5>\n")));
  h.write_chain_as_is();
  test::expect_schema_valid(h.root / "ascmhl/0001_R_2024-05-01_100000Z.mhl");
  test::expect_schema_valid(h.root / "ascmhl/0002_R_2024-05-02_100000Z.mhl");
  test::expect_schema_valid(h.root / "ascmhl/ascmhl_chain.xml");

  auto r = read_history(h.root);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  const MhlHistory& hist = **r;
  EXPECT_EQ(hist.newest, "0002_R_2024-05-02_100000Z.mhl");
  // Four files in order of first appearance over the generations in sequence order: three from
  // generation 1, then lost.mov, which only generation 2 lists.
  ASSERT_EQ(hist.files.size(), 4u);
  // keep.mov: the oldest usable digest, xxh64 chosen before md5.
  EXPECT_EQ(hist.files[0].path, "keep.mov");
  EXPECT_EQ(hist.files[0].algorithm, HashAlgorithm::xxh64);
  EXPECT_EQ(hist.files[0].digest, "1111111111111111");
  EXPECT_EQ(hist.files[0].size, 3);
  // late.mov: failed in generation 1, verified in 2.
  EXPECT_EQ(hist.files[1].path, "late.mov");
  // Generation 1 only failed late.mov, so the verified digest from generation 2 is the one held.
  EXPECT_EQ(hist.files[1].digest, "4444444444444444");
  EXPECT_FALSE(hist.files[1].failed_only);
  // md5 is used where it is the only digest a file has.
  EXPECT_EQ(hist.files[2].path, "Clips/md5.mov");
  EXPECT_EQ(hist.files[2].algorithm, HashAlgorithm::md5);
  // lost.mov: only ever failed, still expected.
  EXPECT_EQ(hist.files[3].path, "lost.mov");
  EXPECT_TRUE(hist.files[3].failed_only);
}

TEST(History, RenamesFoldersOptionalSizesAndTheNewestIgnoreList) {
  TempDir dir;
  History h{dir / "R", {}};
  // An xxh64 digest element with action "original" and a fixed hash date.
  auto xxh = [](const char* d) {
    return std::string("      <xxh64 action=\"original\" hashdate=\"2024-05-01T10:00:00+00:00\">") + d + "</xxh64>\n";
  };
  // A prefixed directoryhash carrying a content digest; folders come out as paths only.
  auto folder = [](const char* path) {
    return std::string("    <ns:directoryhash><ns:path>") + path + "</ns:path><content><xxh64>ff</xxh64></content>"
           "</ns:directoryhash>\n";
  };
  // Generation 1 lists two files under A and two folders, A and EMPTY.
  std::string first = other_tool_generation(hash_element("A/a.mov", 1, xxh("1111111111111111")) +
                                            hash_element("A/old.mov", 2, xxh("2222222222222222")) +
                                            folder("A") + folder("EMPTY"));
  // The second generation: a rename, a hash without a size, one more
  // folder, and its own ignore list.
  std::string second = other_tool_generation(
      "    <hash><path lastmodificationdate=\"2024-05-01T09:00:00+00:00\">A/new.mov</path>\n" +
      xxh("9999999999999999") + "      <previousPath>A/old.mov</previousPath></hash>\n" +
      "    <hash><path>nosize.mov</path>\n" + xxh("3333333333333333") + "    </hash>\n" + folder("A") +
      folder("B"));
  // Replaces the ignore block by searching for the exact text other_tool_generation writes, so the
  // two must stay in step.
  second.replace(second.find("<ignore>"), std::string("<ignore><pattern>.DS_Store</pattern></ignore>").size(),
                 "<ignore><pattern>*.tmp</pattern><pattern>cache/</pattern></ignore>");
  h.add(1, "0001_R_2024-05-01_100000Z.mhl", first);
  h.add(2, "0002_R_2024-05-02_100000Z.mhl", second);
  h.write_chain_as_is();

  auto r = read_history(h.root);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  const MhlHistory& hist = **r;
  // Three files: A/old.mov is gone, because generation 2 renamed it to A/new.mov.
  ASSERT_EQ(hist.files.size(), 3u);
  EXPECT_EQ(hist.files[0].path, "A/a.mov");
  // The renamed file keeps the old path's reference; the old path is gone.
  EXPECT_EQ(hist.files[1].path, "A/new.mov");
  // The rename carries 2222… from the old path rather than the 9999… the new generation lists, and
  // the size 2 comes from the old path too, since the new hash element has none.
  EXPECT_EQ(hist.files[1].digest, "2222222222222222");
  EXPECT_EQ(hist.files[1].size, 2);
  EXPECT_EQ(hist.files[2].path, "nosize.mov");
  EXPECT_FALSE(hist.files[2].size.has_value());
  // A is listed once although both generations hold it, and folders keep the order they were first
  // seen.
  EXPECT_EQ(hist.folders, (std::vector<std::string>{"A", "EMPTY", "B"}));
  // Only the newest generation's ignore list is kept; ".DS_Store" from generation 1 is gone.
  EXPECT_EQ(hist.ignore, (std::vector<std::string>{"*.tmp", "cache/"}));
}

// What a previous path means for the paths it names, generation after
// generation: the renamed file is held against what its old path had, also
// where the new path held another file before; a file put back where a
// rename took it from is held against the old path's record, also after a
// generation recorded it as failed.
TEST(History, RenamesOntoListedPathsAndFilesPutBack) {
  // Each entry has size 4 and a single xxh64 digest with the given action and an optional previous
  // path.
  auto entry = [](std::string path, const char* digest, std::string action = "original",
                  std::optional<std::string> previous = std::nullopt) {
    return HistoryEntry{std::move(path), 4, {{HashAlgorithm::xxh64, digest, std::move(action)}}, std::move(previous)};
  };
  struct Case {
    std::string name;
    std::vector<std::vector<HistoryEntry>> generations;
    std::set<std::string> present;  // paths renamed away that are files again
    std::vector<std::string> want;  // "path digest" (+ " failed" when failed only)
  };
  // In the first case, y.exr holds 1111… in generation 1, and generation 2 renames UPPER.MOV onto
  // it, so y.exr ends with UPPER.MOV's 2222… and UPPER.MOV is no longer expected.
  const Case cases[] = {
      {"renamed onto a path that held another file",
       {{entry("y.exr", "1111111111111111"), entry("UPPER.MOV", "2222222222222222")},
        {entry("y.exr", "2222222222222222", "original", "UPPER.MOV")}},
       {},
       {"y.exr 2222222222222222"}},
      {"renamed to a new path",
       {{entry("x.tmp", "1111111111111111")}, {entry("Cafe.mov", "1111111111111111", "original", "x.tmp")}},
       {},
       {"Cafe.mov 1111111111111111"}},
      {"put back",
       {{entry("x.tmp", "1111111111111111")}, {entry("Cafe.mov", "1111111111111111", "original", "x.tmp")}},
       {"x.tmp"},
       {"Cafe.mov 1111111111111111", "x.tmp 1111111111111111"}},
      {"put back and recorded as failed since",
       {{entry("x.tmp", "1111111111111111")},
        {entry("Cafe.mov", "1111111111111111", "original", "x.tmp")},
        {entry("Cafe.mov", "1111111111111111", "verified"), entry("x.tmp", "3333333333333333", "failed")}},
       {"x.tmp"},
       {"Cafe.mov 1111111111111111", "x.tmp 1111111111111111"}},
      {"recorded as failed since, and gone again",
       {{entry("x.tmp", "1111111111111111")},
        {entry("Cafe.mov", "1111111111111111", "original", "x.tmp")},
        {entry("x.tmp", "3333333333333333", "failed")}},
       {},
       {"Cafe.mov 1111111111111111", "x.tmp 3333333333333333 failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Generations are added oldest first, as the merge takes them.
    HistoryMerge merge;
    for (const auto& g : c.generations) merge.add(g);
    // Called after every generation has been added; it is told which paths that were renamed away
    // exist as files again, and only those are expected again, with their old record.
    merge.expect_put_back([&](const std::string& path) { return c.present.contains(path); });
    std::vector<std::string> got;
    // The path and digest are converted into strings so the result does not point into the merge.
    for (const auto& f : merge.files)
      got.push_back(std::string(f.path) + " " + std::string(f.digest) + (f.failed_only ? " failed" : ""));
    // Sorted because only the set of files is checked here, not their order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

// A list of expected files reads back every entry exactly as it was
// given, whatever form its digest takes (held as bytes only where its text
// is the lowercase hex of its algorithm), after changes, removals, a move
// under a folder and a copy. A path longer than a block of the list's pool
// has room of its own.
TEST(ReferenceList, EveryEntryReadsBackAsGiven) {
  // "L/" plus (1 << 20) + 10 characters gives 1,048,588 bytes, more than one pool block as the
  // test's comment puts it.
  const std::string long_path = "L/" + std::string((1 << 20) + 10, 'p');
  // The digests include uppercase hex, too few digits, an empty one, an xxh128 with 34 digits
  // instead of 32, a C4 id and a 'g' among hex digits, beside ordinary lowercase ones; the sha1
  // and c4 rows also set failed_only and listed_in.
  std::vector<ReferenceFile> given{
      {"A/a.mov", 10, HashAlgorithm::xxh64, "0123456789abcdef"},
      {"A/upper.mov", std::nullopt, HashAlgorithm::xxh64, "0123456789ABCDEF"},
      {"short.mov", 0, HashAlgorithm::xxh64, "abc"},
      {"", -5, HashAlgorithm::xxh3, ""},
      {"md5.mov", 7, HashAlgorithm::md5, "00112233445566778899aabbccddeeff"},
      {"x128.mov", 7, HashAlgorithm::xxh128, "00112233445566778899aabbccddeeff00"},
      {"sha.mov", 8, HashAlgorithm::sha1, "00112233445566778899aabbccddeeff01234567", true, 3},
      {"c4.mov", 9, HashAlgorithm::c4, "c4" + std::string(88, 'Z'), false, 4},
      {long_path, 1, HashAlgorithm::xxh64, "ffffffffffffffff"},
      {"odd.mov", 2, HashAlgorithm::xxh64, "0123456789abcdeg"},
  };
  // Compares each entry as the view from operator[] returns it and through path(i), so both ways
  // of reading must agree.
  auto same = [](const ReferenceList& list, const std::vector<ReferenceFile>& want) {
    ASSERT_EQ(list.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].path.substr(0, 20));
      const ReferenceView got = list[i];
      EXPECT_EQ(got.path, want[i].path);
      EXPECT_EQ(list.path(i), want[i].path);
      EXPECT_EQ(got.size, want[i].size);
      EXPECT_EQ(got.algorithm, want[i].algorithm);
      EXPECT_EQ(got.digest.view(), want[i].digest.view());
      EXPECT_EQ(got.failed_only, want[i].failed_only);
      EXPECT_EQ(got.listed_in, want[i].listed_in);
    }
  };
  ReferenceList list;
  for (const auto& f : given) list.push_back(f);
  same(list, given);

  // set replaces the whole entry, algorithm and digest form included: md5 in uppercase where xxh64
  // in lowercase stood.
  list.set(0, ReferenceFile{"A/a.mov", 11, HashAlgorithm::md5, "FFEEDDCCBBAA99887766554433221100"});
  given[0] = {"A/a.mov", 11, HashAlgorithm::md5, "FFEEDDCCBBAA99887766554433221100"};
  list.set_path(2, "renamed.mov");
  given[2].path = "renamed.mov";
  list.set_listed_in(3, 9);
  given[3].listed_in = 9;
  // Removing position 1 moves every later entry down one place, and given is changed the same way
  // so the positions keep matching.
  list.erase(1);
  given.erase(given.begin() + 1);
  // Two entries go: x128.mov and the one with the empty path; erase_if returns that count.
  EXPECT_EQ(list.erase_if([](const ReferenceView& f) { return f.path.starts_with("x128") || f.path.empty(); }), 2u);
  std::erase_if(given, [](const ReferenceFile& f) { return f.path.starts_with("x128") || f.path.empty(); });
  same(list, given);
  // A copy made before the move below must keep every entry after the source list is emptied.
  const ReferenceList copy = list;

  ReferenceList under;
  under.push_back(ReferenceFile{"first.mov", 1, HashAlgorithm::xxh64, "1111111111111111"});
  // Moves every entry of list after first.mov, prefixing each path with "CLIPS/"; the long path
  // moves this way too.
  under.append(std::move(list), "CLIPS");
  std::vector<ReferenceFile> want{{"first.mov", 1, HashAlgorithm::xxh64, "1111111111111111"}};
  for (auto f : given) {
    f.path = "CLIPS/" + f.path;
    want.push_back(f);
  }
  same(under, want);
  EXPECT_TRUE(list.empty());
  same(copy, given);
  // Moved whole into an empty list: the list it came from is empty.
  ReferenceList whole;
  // Without a prefix, paths move unchanged into an empty list.
  whole.append(std::move(under));
  same(whole, want);
  EXPECT_TRUE(under.empty());
  // A list emptied by a move has begin equal to end, so iterating it does nothing.
  EXPECT_EQ(under.begin(), under.end());
}

// Positions found by their paths stay found as others come and go,
// however their places in the table run into each other.
TEST(PathIndex, FindsWhatItHoldsAfterRemovals) {
  // 5000 paths spread over 97 folders, so many paths share long beginnings.
  std::vector<std::string> paths;
  for (int i = 0; i < 5000; ++i) paths.push_back("DCIM/" + std::to_string(i % 97) + "/IMG_" + std::to_string(i) + ".JPG");
  // The index holds positions only and asks for each path through this callback, so paths must
  // outlive the index and must show a path's current text.
  auto path_of = [&](std::uint32_t i) { return std::string_view(paths[i]); };
  PathIndex index;
  for (std::uint32_t i = 0; i < paths.size(); ++i) {
    // Every path is looked up before its insert and must not already be found.
    ASSERT_EQ(index.find(paths[i], path_of), PathIndex::kNone);
    index.insert(i, path_of);
  }
  std::set<std::uint32_t> gone;
  // Every third position goes, 0, 3, 6 up to 4998: 1667 removals.
  for (std::uint32_t i = 0; i < paths.size(); i += 3) {
    index.erase(i, paths[i], path_of);
    gone.insert(i);
  }
  // One taken out and put back under another path, as a rename does.
  index.erase(1, paths[1], path_of);
  paths[1] = "moved/IMG_1.JPG";
  index.insert(1, path_of);
  for (std::uint32_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(index.find(paths[i], path_of), gone.contains(i) ? PathIndex::kNone : i) << paths[i];
  // The old path of position 1 is no longer found after the rename.
  EXPECT_EQ(index.find("DCIM/1/IMG_1.JPG", path_of), PathIndex::kNone);
}

// The histories further down that the newest generation references are
// looked for; one that is gone is named, a reference that would lead
// outside the folder is never looked at, and older generations' references
// no longer count.
TEST(History, ReferencedHistoriesThatAreGone) {
  TempDir dir;
  History h{dir / "R", {}};
  // Adds a references block just before the closing hashlist tag; each reference's C4 is the id of
  // its path text, not of any file.
  auto with_references = [](const std::vector<std::string>& paths) {
    std::string refs = "  <references>\n";
    for (const auto& p : paths)
      refs += "    <hashlistreference><path>" + p + "</path><c4>" + c4_id(p) + "</c4></hashlistreference>\n";
    std::string text = other_tool_generation(hash_element("a.mov", 1,
        "      <xxh64 action=\"original\" hashdate=\"2024-05-01T10:00:00+00:00\">1111111111111111</xxh64>\n"));
    return text.insert(text.rfind("</hashlist>"), refs + "  </references>\n");
  };
  // Files for the references that exist: A's generation, and one outside R that must never be
  // looked at.
  write_file(dir / "R/A/ascmhl/0001_A_2024-05-02_100000Z.mhl", "x");
  write_file(dir / "out/ascmhl/0001_out.mhl", "x");
  // A reference to a history folder alone: E's history is there, D's is not.
  write_file(dir / "R/E/ascmhl/ascmhl_chain.xml", "x");
  // Generation 1 references a history that is absent, yet only the newest generation's references
  // count.
  h.add(1, "0001_R_2024-05-01_100000Z.mhl", with_references({"Old/ascmhl/0001_Old.mhl"}));
  h.add(2, "0002_R_2024-05-02_100000Z.mhl",
        with_references({"A/ascmhl/0001_A_2024-05-02_100000Z.mhl", "B/C/ascmhl/0003_C.mhl", "../out/ascmhl/0001_out.mhl",
                         "/abs/ascmhl/0001_abs.mhl", "../gone/ascmhl/0001_gone.mhl", "D/ascmhl/", "E/ascmhl/"}));
  h.write_chain_as_is();
  test::expect_schema_valid(h.root / "ascmhl/0002_R_2024-05-02_100000Z.mhl");
  auto r = read_history(h.root);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  // Only B/C, whose named generation is gone, and D, a bare folder reference with no history under
  // it, are reported.
  EXPECT_EQ(missing_referenced_histories(h.root, **r),
            (std::vector<std::string>{"Missing ASC MHL history at B/C (the referenced generation 0003_C.mhl is gone)",
                                      "Missing ASC MHL history at D (the reference D/ascmhl/ names no generation file)"}));
  // A reference's C4 is no digest of the tree.
  EXPECT_FALSE((*r)->tree_algorithm.has_value());
  // The third argument prefixes every reported folder, here with "R/".
  EXPECT_EQ(missing_referenced_histories(h.root, **r, "R"),
            (std::vector<std::string>{"Missing ASC MHL history at R/B/C (the referenced generation 0003_C.mhl is gone)",
                                      "Missing ASC MHL history at R/D (the reference D/ascmhl/ names no generation file)"}));
}

TEST(IgnoreList, GitignorePatterns) {
  struct Case {
    std::vector<std::string> patterns;
    const char* path;
    bool ignored;
  } cases[] = {
      {{"*.tmp"}, "x.tmp", true},
      {{"*.tmp"}, "A/B/x.tmp", true},
      {{"*.tmp"}, "x.tmpx", false},
      {{"cache/"}, "A/cache/c1", true},
      {{"cache/"}, "cache", false},  // a file of that name
      {{"cache/"}, "A/cachex/c1", false},
      {{"**/render/*.exr"}, "A/render/f.exr", true},
      {{"**/render/*.exr"}, "render/f.exr", true},
      {{"**/render/*.exr"}, "A/render/sub/f.exr", false},
      {{"/top.mov"}, "top.mov", true},
      {{"/top.mov"}, "A/top.mov", false},
      {{"A/*.mov"}, "A/x.mov", true},
      {{"A/*.mov"}, "B/A/x.mov", false},
      {{"a/**/b"}, "a/b", true},
      {{"a/**/b"}, "a/x/y/b", true},
      {{"*.mov", "!keep.mov"}, "A/a.mov", true},
      {{"*.mov", "!keep.mov"}, "A/keep.mov", false},
      {{"!keep.mov", "*.mov"}, "keep.mov", true},
      {{"file?.r[0-9]"}, "file1.r5", true},
      {{"file?.r[0-9]"}, "file12.r5", false},
      {{"[!a]*.x"}, "b.x", true},
      {{"[!a]*.x"}, "a.x", false},
      {{"\\*star"}, "*star", true},
      {{"\\*star"}, "xstar", false},
      {{"# note", "", "   "}, "# note", false},
      {{"ends\\"}, "ends\\", false},  // a lone backslash: no pattern
      {{ignore_pattern_literal("we[i]rd*? ")}, "A/we[i]rd*? ", true},
      {{ignore_pattern_literal("we[i]rd*? ")}, "A/weird", false},
      {{ignore_pattern_literal("A\r/Icon\r")}, "A\r/Icon\r", true},
      {{ignore_pattern_literal("A\r/Icon\r")}, "A\r/Icon", false},
      {{"Ünï*"}, "D/Ünïcode.mov", true},
  };
  // Each case builds a fresh list; the first pattern and the path name a failing row.
  for (const auto& c : cases)
    EXPECT_EQ(IgnoreList(c.patterns).ignores(c.path), c.ignored) << c.patterns.front() << " / " << c.path;
}

TEST(History, EveryGenerationIsProvedOrTheReadFails) {
  TempDir dir;
  // A generation that reads cleanly; each case spoils a copy of it in one way.
  const std::string gen = other_tool_generation(hash_element(
      "a.mov", 1, "      <xxh64 action=\"original\" hashdate=\"2024-05-01T10:00:00+00:00\">1111111111111111</xxh64>\n"));
  const std::string name = "0001_R_2024-05-01_100000Z.mhl";

  struct Case {
    const char* what;
    // Applied after a first read has succeeded, so each message comes from that spoiling alone.
    std::function<void(History&)> spoil;
    std::string message;
  } cases[] = {
      {"changed", [&](History& h) { write_file(h.root / "ascmhl" / name, gen + " "); },
       "the ASC MHL manifest " + name +
           " was changed after it was written (its c4 no longer matches the chain). Don't trust this folder's history."},
      {"missing", [&](History& h) { fs::remove(h.root / "ascmhl" / name); },
       "the ASC MHL chain lists " + name + " but it is missing"},
      {"a folder", [&](History& h) { fs::remove(h.root / "ascmhl" / name); fs::create_directory(h.root / "ascmhl" / name); },
       "the ASC MHL chain lists " + name + " but it is missing"},
      {"not XML",
       [&](History& h) {
         // The c4 in the chain is updated to match the broken text, so the proof passes and only
         // reading the XML fails.
         write_file(h.root / "ascmhl" / name, "<hashlist><hash></hashlist>");
         h.chain[0].c4 = c4_id("<hashlist><hash></hashlist>");
         h.write_chain_as_is();
       },
       "cannot read " + name},
      {"outside",
       [&](History& h) {
         // A chain path climbing out of the ascmhl folder is refused without being opened.
         h.chain[0].path = "../../etc/passwd";
         h.write_chain_as_is();
       },
       "the ASC MHL chain lists ../../etc/passwd, which is not a file of its ascmhl folder. Don't trust this folder's history."},
  };
  for (const auto& c : cases) {
    History h{dir / c.what, {}};
    h.add(1, name, gen);
    h.write_chain_as_is();
    // The unspoiled history must read before it is spoiled.
    ASSERT_TRUE(read_history(h.root)) << c.what;
    c.spoil(h);
    auto r = read_history(h.root);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.message);
  }

  // A chain with no entry, or none at all, is no history.
  History empty{dir / "empty", {}};
  // A chain with no hashlist entry reads without error but yields no history.
  write_file(empty.root / "ascmhl/ascmhl_chain.xml", "<ascmhldirectory/>");
  auto none = read_history(empty.root);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // A folder with no history at all also reads as no history rather than an error.
  EXPECT_FALSE(read_history(dir / "nothing")->has_value());
}

TEST(History, ReadsWhatTheWriterWrites) {
  TempDir dir;
  const fs::path root = dir / "R";
  write_file(root / "C/x.bin", "abc");
  std::vector<HashEntry> files{{"C/x.bin", 3, 0, "900150983cd24fb0d6963f7d28e17f72", "original"},
                               {"a&<b>.txt", 0, 0, "d41d8cd98f00b204e9800998ecf8427e", "original"}};
  // Writes one generation of two md5 entries, with folder C and process "transfer"; C/x.bin exists
  // on disk before this.
  ASSERT_TRUE(write_generation(root, HashAlgorithm::md5, files, {"C"}, "transfer", "me", ""));
  auto r = read_history(root);
  ASSERT_TRUE(r && r->has_value());
  ASSERT_EQ((*r)->files.size(), 2u);
  EXPECT_EQ((*r)->files[0].path, "C/x.bin");
  // A path holding '&', '<' and '>' comes back unchanged, so the writer escapes it and the reader
  // decodes it.
  EXPECT_EQ((*r)->files[1].path, "a&<b>.txt");
  EXPECT_EQ((*r)->files[1].size, 0);
  EXPECT_EQ((*r)->files[1].algorithm, HashAlgorithm::md5);
}

TEST(ClassicMhl, DigestChoiceAndValues) {
  auto list = read_classic_mhl(
      "<hashlist>"
      "<hash><file>  Clip/A001.MOV \n</file><size> +1024 </size><xxhash64>0123456789ABCDEF</xxhash64></hash>"
      "<hash><file>b</file><size>1.5</size><xxhash64be>0123456789ABCDEF</xxhash64be></hash>"
      "<hash><file>c</file><md5>AA</md5><xxhash64be>bb</xxhash64be></hash>"
      "<hash><file>d</file><md5>Ee</md5><sha1>ff</sha1></hash>"
      "<hash><md5>00</md5></hash>"
      "<hash><file>e</file><xxhash>123</xxhash><null/></hash>"
      "<hash><file>f</file><xxhash64>abc</xxhash64><size></size></hash>"
      "</hashlist>");
  ASSERT_TRUE(list);
  // Seven hash elements give five entries: the one without a file element and the one for e give
  // none.
  ASSERT_EQ(list->size(), 5u);
  // The file text is trimmed of the blanks and line feed around it.
  EXPECT_EQ((*list)[0].path, "Clip/A001.MOV");
  // " +1024 " reads as 1024.
  EXPECT_EQ((*list)[0].size, 1024);
  // An xxhash64 value has its bytes reversed and is lowercased: 01 23 45 67 89 AB CD EF becomes ef
  // cd ab 89 67 45 23 01.
  EXPECT_EQ((*list)[0].digest, "efcdab8967452301");
  // An xxhash64be value keeps its byte order and is only lowercased.
  EXPECT_EQ((*list)[1].digest, "0123456789abcdef");
  // A size of "1.5" is not read, so that entry has no size.
  EXPECT_FALSE((*list)[1].size.has_value());
  // Where md5 and xxhash64be both stand, the xxh64 digest is taken.
  EXPECT_EQ((*list)[2].algorithm, HashAlgorithm::xxh64);
  EXPECT_EQ((*list)[2].digest, "bb");
  // Between md5 and sha1, md5 is taken and lowercased.
  EXPECT_EQ((*list)[3].algorithm, HashAlgorithm::md5);
  EXPECT_EQ((*list)[3].digest, "ee");
  EXPECT_EQ((*list)[4].path, "f");
  EXPECT_EQ((*list)[4].digest, "ab");
  // An empty size element leaves the size missing.
  EXPECT_FALSE((*list)[4].size.has_value());

  // A broken hash element fails the whole list.
  EXPECT_FALSE(read_classic_mhl("<hashlist><hash></file></hash>"));
}

TEST(ClassicMhl, ListingOnlyFixturesRead) {
  TIRN_NEED_SHARED(dir, "fixtures/classic-mhl");
  auto md5 = read_classic_mhl(read_file(dir / "v1.0-md5-bit-encoding_aux_files_2012-12-01_183454.mhl"));
  ASSERT_TRUE(md5);
  ASSERT_EQ(md5->size(), 2u);
  EXPECT_EQ((*md5)[0].path, "hash-list.txt");
  EXPECT_EQ((*md5)[0].digest, "d29593e2cf81c621fb3c4089f9bbde4a");
  EXPECT_EQ((*md5)[0].size, 277);
  auto mixed = read_classic_mhl(read_file(dir / "v1.0-utf8-mixed_aux_files_2012-12-14_165427.mhl"));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->size(), 14u);
  for (const auto& f : *mixed) {
    EXPECT_FALSE(f.path.empty());
    // Every digest in the mixed fixture is 32 characters long.
    EXPECT_EQ(f.digest.size(), 32u) << f.path;
  }
}

TEST(FindRolls, DepthSkipsAndMarkers) {
  TempDir dir;
  const fs::path r = dir.path();
  // An ascmhl chain marks its parent as a roll, and the search does not go into a roll, so the
  // marker under sub/B is never seen.
  write_file(r / "proj/2024-05-01/A001/ascmhl/ascmhl_chain.xml", "");
  write_file(r / "proj/2024-05-01/A001/sub/B/x_tirndit.json", "{}");  // inside a roll: not searched
  write_file(r / "a/b/c/d/e/f/deep.mhl", "");                        // six levels down
  write_file(r / "b1/b2/b3/b4/b5/five.MHL", "");
  write_file(r / "$RECYCLE.BIN/R/x.mhl", "");
  write_file(r / ".hidden/R/x.mhl", "");
  // These folders and hidden ones are passed over only as spelled here; the lowercase variant
  // below is searched and its R is found.
  write_file(r / "System Volume Information/R/x.mhl", "");
  write_file(r / "system volume information/R/x.mhl", "");
  // A folder named "k_tirndit.json" still marks j as a roll.
  fs::create_directories(r / "j/k_tirndit.json");
  write_file(r / "h/ascmhl/0001_h_x.mhl", "");  // a history that lost its chain: still its folder
  // A first history of A002 cut before it took its name, beside the roll.
  write_file(r / "proj/2024-05-01/ascmhl.0123456789abcdef.tirndit-tmp/0001_A002_2024-05-01_120000Z.mhl", "");
  std::vector<std::string> out;
  // Depth 5 reaches b1/b2/b3/b4/b5 but not the file six levels down; results come back sorted and
  // relative to the searched folder.
  find_rolls(r, "", 5, out);
  std::vector<std::string> want{"b1/b2/b3/b4/b5", "h", "j", "proj/2024-05-01/A001",
                                "system volume information/R"};
  EXPECT_EQ(out, want);

  out.clear();
  // Searching from inside a roll returns that roll itself, as the empty relative path.
  find_rolls(r / "proj/2024-05-01/A001", "", 5, out);
  EXPECT_EQ(out, std::vector<std::string>{""});
  out.clear();
  // A folder that does not exist yields no rolls and no error.
  find_rolls(r / "missing", "", 5, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tirn
