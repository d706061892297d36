// ASC MHL write side: C4 identifiers, directory hashes, the chain file and
// generations, each file checked against the published schemas.
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "fsio.h"
#include "mhl.h"
#include "mhl_lock.h"

namespace tirn {
namespace {

using test::TempDir;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

using test::expect_history_valid;
using test::expect_schema_valid;

// A fixed zone one hour east of UTC, without summer time.
struct FixedZone {
  // old and had record the caller's TZ so the destructor can put it back exactly; had separates a
  // TZ that was never set, which is unset again, from one that had a value.
  std::string old;
  bool had = false;
  FixedZone() {
    if (const char* tz = std::getenv("TZ")) { old = tz; had = true; }
    // In POSIX TZ syntax the offset is what is added to local time to reach UTC, so "-1" puts
    // local time one hour ahead, and with no rule part there is no switch to summer time. tzset
    // must follow every change, or local time conversions keep using the zone read earlier.
    setenv("TZ", "XXX-1", 1);
    tzset();
  }
  // Runs when the test that made the object ends, so a failed expectation still restores the zone
  // for later tests.
  ~FixedZone() {
    if (had) setenv("TZ", old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
};

// c4_id is checked against fixed identifiers, then 50 generated inputs check the id's shape, that
// the streaming MultiHasher in c4 mode yields the same id, and that c4_bytes turns an id back into
// the raw SHA-512 of the input.
TEST(C4, KnownVectors) {
  struct Case {
    std::string bytes;
    const char* id;
  } cases[] = {
      {"abc",
       "c45S4rnaTNWonxss1u8LzsaJdEph1AJhWUF4sh2waXKMsutyfAxg4ybUeuXVWS9HdNcEypmeXn8FZGonD4w1rj9DZp"},
      {"",
       "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj75GEmTc1sFT"},
  };
  for (const auto& c : cases) EXPECT_EQ(c4_id(c.bytes), c.id);

  // The block is the 256 byte values in order, four times over: 1024 bytes that hold every byte
  // value, including zero and the high bytes.
  std::string block;
  for (int r = 0; r < 4; ++r)
    for (int i = 0; i < 256; ++i) block.push_back(static_cast<char>(i));
  EXPECT_EQ(c4_id(block),
            "c427trij8ZAmBykX1pCBSULVcDqNfxftJojNdk2ButkxNyTraMjVuRRaEu9x4BWxaTMcQnQfiXwC2pKeXFfxUM8xpK");
  for (int i = 0; i < 50; ++i) {
    // Lengths 0 to 49, each with a seed equal to its length; i = 0 repeats the empty input from
    // the table above.
    const std::string bytes = test::pattern_bytes(static_cast<std::size_t>(i), static_cast<std::uint32_t>(i));
    std::string id = c4_id(bytes);
    // Every id is 90 characters and starts with "c4", whatever the input length.
    EXPECT_EQ(id.size(), 90u);
    EXPECT_EQ(id.substr(0, 2), "c4");
    // As a file digest, and back to the SHA-512 it stands for.
    MultiHasher h(HashAlgorithm::c4);
    h.update(bytes);
    EXPECT_EQ(h.finish(), id);
    EXPECT_EQ(c4_bytes(id), sha512_raw(bytes));
  }
  // c4 is accepted when it names the algorithm of a history, while parse_algorithm, which reads
  // the hash a job is asked to use, refuses it.
  EXPECT_EQ(parse_history_algorithm("c4"), HashAlgorithm::c4);
  EXPECT_EQ(parse_algorithm("c4"), std::nullopt);  // not a job's choice
}

// hex_decode takes two characters per byte and ignores case; an odd last character is dropped, so
// "abc" gives one byte, and as "0g" shows, a pair holding a character outside hex still yields a
// byte rather than failing.
TEST(HexDecode, LenientPairs) {
  EXPECT_EQ(hex_decode("0aFf"), std::string("\x0a\xff", 2));
  EXPECT_EQ(hex_decode("abc"), std::string("\xab"));
  EXPECT_EQ(hex_decode(""), "");
  EXPECT_EQ(hex_decode("0g"), std::string("\x10"));
}

// One MD5 entry in folder A; the folder gets a content and a structure digest, and the root gets
// its own pair built on top, all pinned so any change in how digests are combined shows up here.
TEST(DirectoryHashes, Md5WorkedExample) {
  std::vector<HashEntry> files{{"A/x.bin", 3, 0, "900150983cd24fb0d6963f7d28e17f72", "original"}};
  auto d = directory_hashes(HashAlgorithm::md5, files, {"A"});
  EXPECT_EQ(d.folders.at("A").content, "af5da9f45af7a300e3aded972f8ff687");
  EXPECT_EQ(d.folders.at("A").structure, "f98a3be671c79f53f98736f6261cbdd3");
  EXPECT_EQ(d.root.content, "8f354f270114bc87029306db6b405e63");
  EXPECT_EQ(d.root.structure, "68a16930b62c6aaed57ce07b6025278a");
}

// A file a check found missing is listed but is not part of the tree the
// hashes describe; the folders above every listed file are listed.
TEST(DirectoryHashes, AbsentFilesAndParentFolders) {
  // The last field, set on the two failed entries, marks a file a check found missing; one sits in
  // listed folder A, one under B/C, which is not listed.
  std::vector<HashEntry> files{{"A/x.bin", 3, 0, "900150983cd24fb0d6963f7d28e17f72", "original"},
                               {"A/gone.bin", 3, 0, "00000000000000000000000000000000", "failed", true},
                               {"B/C/gone.bin", 3, 0, "00000000000000000000000000000000", "failed", true}};
  auto with = directory_hashes(HashAlgorithm::md5, files, {"A"});
  auto without = directory_hashes(HashAlgorithm::md5, {files[0]}, {"A"});
  // The root digests match those of the tree without the missing files, so absent entries add
  // nothing to content or structure.
  EXPECT_EQ(with.root.content, without.root.content);
  EXPECT_EQ(with.root.structure, without.root.structure);

  // With no folders given, only A comes back: the absent B/C/gone.bin brings in neither B nor B/C.
  EXPECT_EQ(folders_with_parents(files, {}), std::vector<std::string>{"A"});
  std::vector<HashEntry> deep{{"D/E/F/x", 1, 0, "00", "original"}};
  // The given folders stay first and in their order; D and Z, parents of given folders, and D/E/F,
  // the folder of x, follow as shown, and D/E, both given and a parent of D/E/F, is not repeated.
  EXPECT_EQ(folders_with_parents(deep, {"D/E", "Z/Y"}),
            (std::vector<std::string>{"D/E", "Z/Y", "D", "Z", "D/E/F"}));
}

// The ignore list names what a generation leaves out and never what it
// lists: a listed name a pattern would catch is taken back, and an entry
// no pattern catches is named by its path.
TEST(IgnoreList, NamesWhatIsLeftOutOnly) {
  // The base list is the fixed set of twenty patterns that the golden text below writes out in
  // order; every result must begin with it unchanged.
  const std::vector<std::string> base = ignore_patterns();
  ASSERT_EQ(base.size(), 20u);
  // Only paths matter to the ignore list, so each entry is a one-byte original with a placeholder
  // digest.
  auto entry = [](const char* path) { return HashEntry{path, 1, 0, "00", "original"}; };
  struct Case {
    const char* what;
    std::vector<HashEntry> files;
    std::vector<std::string> folders;
    std::vector<std::string> left_out;
    std::vector<std::string> more;  // after the base patterns
  } cases[] = {
      {"plain", {entry("A/a.mov")}, {"A"}, {".DS_Store", "A/._a.mov", "b.tirndit-partial"}, {}},
      {"listed system entries",
       {entry("desktop.ini"), entry("A/._a.mov"), entry(".Trash-1000/f")},
       {"A", ".Trash-1000"},
       {"Thumbs.db", ".Trash-1000/g"},
       {"!**/desktop.ini", "!**/A/._a.mov", "!**/.Trash-1000", "**/.Trash-1000/g"}},
      {"links, pipes, odd names",
       {entry("A/link.mov")},
       {"A"},
       {"link.mov", "A/pipe", "we[i]rd*?\\ ", "A/._x"},
       {"**/link.mov", "**/A/pipe", "**/we\\[i\\]rd\\*\\?\\\\[ ]", "!**/A/link.mov"}},
  };
  for (const auto& c : cases) {
    // The arguments are the listed files, the listed folders and the names left out; want is the
    // base list followed by what the case adds.
    auto list = generation_ignore_list(c.files, c.folders, c.left_out);
    std::vector<std::string> want = base;
    want.insert(want.end(), c.more.begin(), c.more.end());
    EXPECT_EQ(list, want) << c.what;
  }
}

TEST(DirectoryHashes, EmptyOrderAndRenames) {
  // With no files and no folders both root digests are the digest of empty input.
  auto empty = directory_hashes(HashAlgorithm::xxh64, {}, {});
  EXPECT_EQ(empty.root.content, "ef46db3751d8e999");  // XXH64 of nothing, seed 0
  EXPECT_EQ(empty.root.structure, "ef46db3751d8e999");

  // Files at depths two, one and zero, plus the folder C that holds nothing, so every level of the
  // tree feeds the root.
  std::vector<HashEntry> files{{"A/B/c.mov", 1, 0, "1111111111111111", "original"},
                               {"A/d.mov", 1, 0, "2222222222222222", "original"},
                               {"e.txt", 1, 0, "3333333333333333", "original"}};
  std::vector<std::string> folders{"A", "A/B", "C"};
  auto base = directory_hashes(HashAlgorithm::xxh64, files, folders);

  // Order of entries and of folders plays no part.
  auto rev_files = files;
  std::reverse(rev_files.begin(), rev_files.end());
  // Files reversed and folders given in a different order.
  auto reordered = directory_hashes(HashAlgorithm::xxh64, rev_files, {"C", "A/B", "A"});
  EXPECT_EQ(reordered.root.content, base.root.content);
  EXPECT_EQ(reordered.root.structure, base.root.structure);
  EXPECT_EQ(reordered.folders.at("A").structure, base.folders.at("A").structure);

  // The empty folder C takes the digest of nothing and still counts.
  EXPECT_EQ(base.folders.at("C").content, "ef46db3751d8e999");
  // Leaving out C, which holds no file, still changes the root structure, so empty folders are
  // part of the tree.
  auto without_c = directory_hashes(HashAlgorithm::xxh64, files, {"A", "A/B"});
  EXPECT_NE(without_c.root.structure, base.root.structure);

  // A rename changes structure only; a changed digest changes both.
  auto renamed = files;
  // Only the name changes, the digest stays: content is the same at A and at the root, while the
  // structure of A/B, A and the root all change, so a name change is carried up every level.
  renamed[0].path = "A/B/z.mov";
  auto r = directory_hashes(HashAlgorithm::xxh64, renamed, folders);
  EXPECT_EQ(r.root.content, base.root.content);
  EXPECT_EQ(r.folders.at("A").content, base.folders.at("A").content);
  EXPECT_NE(r.folders.at("A/B").structure, base.folders.at("A/B").structure);
  EXPECT_NE(r.folders.at("A").structure, base.folders.at("A").structure);
  EXPECT_NE(r.root.structure, base.root.structure);
  auto changed = files;
  // One hex digit of one digest changes; content changes at A/B and the root, and the root
  // structure changes too, so structure digests take in file digests as well as names.
  changed[0].digest = "1111111111111112";
  auto c = directory_hashes(HashAlgorithm::xxh64, changed, folders);
  EXPECT_NE(c.folders.at("A/B").content, base.folders.at("A/B").content);
  EXPECT_NE(c.root.content, base.root.content);
  EXPECT_NE(c.root.structure, base.root.structure);

  // list_digest gives the same result for a list in either order.
  EXPECT_EQ(list_digest(HashAlgorithm::md5, {"00ff", "ab"}), list_digest(HashAlgorithm::md5, {"ab", "00ff"}));
}

TEST(UnescapeXml, Table) {
  // &#xe9; becomes the two UTF-8 bytes of U+00E9; one unknown or upper-case entity leaves the
  // whole input as it came, so the &amp; after &nbsp; is not decoded either; &#0;, naming no
  // character, is left as written.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a&amp;b", "a&b"},
      {"&lt;&gt;&apos;&quot;", "<>'\""},
      {"&#65;&#x42;&#xe9;", "AB\xc3\xa9"},
      {"a&b", "a&b"},              // no later ";"
      {"a&nbsp;b &amp;", "a&nbsp;b &amp;"},  // unknown entity: all raw
      {"&#0;x", "&#0;x"},          // no character
      {"&#X41;", "&#X41;"},        // upper-case X is no reference
      {"&AMP;", "&AMP;"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_xml(c.in), c.out) << c.in;
}

TEST(Chain, WriteReadAndLenientParse) {
  TempDir dir;
  const fs::path chain = dir / "ascmhl_chain.xml";
  const std::string c4a = c4_id("a"), c4b = c4_id("b");
  // Entries are given with sequence 2 first; the file lists them by sequence and writes the & in
  // each path as &amp;.
  ASSERT_TRUE(write_chain(chain, {{2, "0002_R&D_x.mhl", c4b}, {1, "0001_R&D_x.mhl", c4a}}));
  EXPECT_EQ(read_file(chain),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n"
            "  <hashlist sequencenr=\"1\">\n"
            "    <path>0001_R&amp;D_x.mhl</path>\n"
            "    <c4>" + c4a + "</c4>\n"
            "  </hashlist>\n"
            "  <hashlist sequencenr=\"2\">\n"
            "    <path>0002_R&amp;D_x.mhl</path>\n"
            "    <c4>" + c4b + "</c4>\n"
            "  </hashlist>\n"
            "</ascmhldirectory>\n");
  // The written chain is checked against the directory schema as a file.
  expect_schema_valid(chain);
  // Reading back unescapes the paths and keeps the sequence order of the file.
  auto back = parse_chain(chain);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].sequence, 1u);
  EXPECT_EQ(back[0].path, "0001_R&D_x.mhl");
  EXPECT_EQ(back[1].c4, c4b);

  // Entries are read as XML, in file order: any layout, quotes, prefixes
  // and blanks read the same; unknown elements and text are passed over.
  write_file(chain,
             "<?xml version='1.0' encoding='UTF-8'?>\r\n"
             "<ns0:ascmhldirectory xmlns:ns0='urn:ASC:MHL:DIRECTORY:v2.0'>\n"
             "<ns0:hashlist sequencenr=\"2\">\n\n\t<ns0:path>two.mhl</ns0:path>\r\n"
             "        <ns0:c4>C2</ns0:c4></ns0:hashlist>junk<other/>"
             "<ns0:hashlist\tsequencenr = '1' ><ns0:path>a&amp;b&#13;</ns0:path><ns0:c4> C1\n</ns0:c4></ns0:hashlist>"
             "<ns0:hashlist sequencenr='3'><ns0:c4>C3</ns0:c4><ns0:path>three</ns0:path></ns0:hashlist>"
             "<ns0:hashlist sequencenr=\"4294967296\"><ns0:path>big</ns0:path><ns0:c4>C4</ns0:c4></ns0:hashlist>"
             "<ns0:hashlist sequencenr=\"4294967295\"><ns0:path><![CDATA[m&x]]></ns0:path><ns0:c4>C5</ns0:c4>"
             "</ns0:hashlist>"
             "<ns0:hashlist sequencenr=\"6\"><ns0:path>no c4</ns0:path></ns0:hashlist>"
             "</ns0:ascmhldirectory>\n");
  // Six hashlist elements give five entries: the one without c4 is dropped. File order is kept (2
  // before 1), blanks around a c4 value are trimmed, &#13; becomes a carriage return, CDATA is
  // taken literally, and path and c4 may come in either order.
  back = parse_chain(chain);
  ASSERT_EQ(back.size(), 5u);
  EXPECT_EQ(back[0].sequence, 2u);
  EXPECT_EQ(back[0].path, "two.mhl");
  EXPECT_EQ(back[1].sequence, 1u);
  EXPECT_EQ(back[1].path, "a&b\r");
  EXPECT_EQ(back[1].c4, "C1");
  EXPECT_EQ(back[2].sequence, 3u);
  EXPECT_EQ(back[2].c4, "C3");
  // 4294967296 is one past the largest 32-bit value; that entry is kept and its sequence comes
  // back as 0, while 4294967295 itself reads as given.
  EXPECT_EQ(back[3].sequence, 0u);
  EXPECT_EQ(back[4].sequence, 4294967295u);
  EXPECT_EQ(back[4].path, "m&x");

  // Each text gives no entries at all: an empty file, a root with no hashlist, a document cut off
  // after a complete-looking entry, so nothing of a partial read is kept, and a hashlist with a
  // byte that is not UTF-8.
  for (std::string text : {std::string(), std::string("<ascmhldirectory/>"),
                           std::string("<ascmhldirectory><hashlist sequencenr=\"1\"><path>a</path><c4>x</c4>"),
                           std::string("<hashlist sequencenr=\"1\"><path>\xff</path><c4>x</c4></hashlist>")}) {
    write_file(chain, text);
    EXPECT_TRUE(parse_chain(chain).empty());
  }
  // A chain file that does not exist reads as no entries rather than an error.
  EXPECT_TRUE(parse_chain(dir / "missing.xml").empty());
}

TEST(Generation, FolderNameAndFileName) {
  struct Case {
    const char* root;
    const char* name;
  } cases[] = {{"/media/x/A001", "A001"}, {"/media/x/A001/", "A001"}, {"/media/x/A001/.", "A001"},
               {"/media/x/..", ""},       {"/", ""},                 {".", ""},
               {"rel/./B002", "B002"}};
  // The name is the last named part of the root: a trailing slash or "." is passed over, and "..",
  // "/" and "." give an empty name.
  for (const auto& c : cases) EXPECT_EQ(generation_folder_name(c.root), c.name) << c.root;
  // A byte that is not UTF-8 is replaced by U+FFFD, so the name stays valid UTF-8 for the file
  // name and the XML.
  EXPECT_EQ(generation_folder_name(fs::path(std::string("/m/A\xff"))), "A\xef\xbf\xbd");

  // 1 May 2024, 14:22:33 UTC.
  EXPECT_EQ(generation_file_name(1, "/m/A001", 1714573353), "0001_A001_2024-05-01_142233Z.mhl");
  // The sequence is padded to at least four digits; wider numbers are written whole, here five
  // digits.
  EXPECT_EQ(generation_file_name(10000, "/m/A001", 1714573353), "10000_A001_2024-05-01_142233Z.mhl");
  // Root "/" has an empty folder name, so the two underscores around it meet.
  EXPECT_EQ(generation_file_name(7, "/", 1714573353), "0007__2024-05-01_142233Z.mhl");
}

TEST(Generation, EntryOrder) {
  // Keys end in '\0' for the files and '\1' for the folders in this list; the byte after the name
  // is compared too.
  std::vector<std::string> keys{std::string("A.txt") + '\0', std::string("A") + '\1',
                                std::string("A/d.mov") + '\0', std::string("A/B") + '\1',
                                std::string("A/B/c.mov") + '\0', std::string("A-1") + '\1',
                                std::string("a") + '\0'};
  // stable_sort keeps equal keys in input order; generation_entry_less must be a strict weak order
  // for the sort to be defined.
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return generation_entry_less(a, b);
  });
  // A folder follows its contents (A/B after A/B/c.mov, A after A/d.mov), and the whole A subtree
  // comes before A-1 and A.txt although '-' and '.' sort below '/' as bytes, so the separator
  // counts lower than them; upper-case A before a follows byte order.
  std::vector<std::string> want{std::string("A/B/c.mov") + '\0', std::string("A/B") + '\1',
                                std::string("A/d.mov") + '\0',   std::string("A") + '\1',
                                std::string("A-1") + '\1',       std::string("A.txt") + '\0',
                                std::string("a") + '\0'};
  EXPECT_EQ(keys, want);
}

// The whole text for a fixed instant, host and zone, byte for byte.
TEST(Generation, GoldenText) {
  // Made first so every local time in the text renders at +01:00 whatever the host's zone; it is
  // undone when the test ends.
  FixedZone zone;
  TempDir dir;
  fs::create_directories(dir / "A/B");
  fs::create_directories(dir / "R&D");
  set_times(dir / "A/B", 1714573000, 0);
  // Folder A gets half a second extra, which the text drops: 1714573100.5 renders as 15:18:20, 253
  // seconds before the creation instant at 15:22:33 local.
  set_times(dir / "A", 1714573100, 500000000);
  set_times(dir / "R&D", 1714573200, 0);

  GenerationInput in;
  in.root = dir.path();
  in.algorithm = HashAlgorithm::xxh64;
  // A.txt's .75 second is dropped too (1714570000 is 3353 seconds before creation, 14:26:40
  // local); mtime 0 renders as the epoch at +01:00, while 1e300, far outside any time range,
  // renders as the epoch at +00:00. x<y and x;y test escaping against sort order.
  in.files = {{"A.txt", 5, 1714570000.75, "0123456789abcdef", "original"},
              {"A/d.mov", 2048, 0, "1111111111111111", "original"},
              {"A/B/c.mov", 1024, 1714571111.0, "2222222222222222", "verified"},
              {"R&D/<x>.mov", 7, 1e300, "3333333333333333", "failed"},
              {"x<y", 1, 0, "4444444444444444", "original"},
              {"x;y", 1, 0, "5555555555555555", "original"}};
  in.folders = {"A", "A/B", "R&D"};
  in.process = "in-place";
  // Author and hostname hold XML special characters, so creatorinfo escaping is checked; an empty
  // comment writes no comment element, as want shows.
  in.author = "dit & co";
  in.comment = "";
  in.created = local_time(1714573353);  // 2024-05-01 14:22:33 UTC
  in.hostname = "cart<1>";
  auto text = render_generation(in);
  // render_generation gives the text or an error message.
  ASSERT_TRUE(text) << text.error();

  // Every hashdate and the creationdate carry the creation instant in the fixed zone.
  const std::string d = "2024-05-01T15:22:33+01:00";
  auto digest = [&](const char* v) { return "<xxh64 hashdate=\"" + d + "\">" + std::string(v) + "</xxh64>"; };
  // Folder and root digests are recomputed from the same input, so this test pins layout and
  // order; the digest values are pinned in the DirectoryHashes tests.
  auto dirs = directory_hashes(HashAlgorithm::xxh64, in.files, in.folders);
  // path comes in as it appears in the XML, so it is unescaped to look up the folder in dirs.
  auto dir_entry = [&](const std::string& path, const char* date) {
    return "    <directoryhash>\n"
           "      <path lastmodificationdate=\"" + std::string(date) + "\">" + path + "</path>\n"
           "      <content>\n        " + digest(dirs.folders.at(unescape_xml(path)).content.c_str()) + "\n"
           "      </content>\n      <structure>\n"
           "        " + digest(dirs.folders.at(unescape_xml(path)).structure.c_str()) + "\n"
           "      </structure>\n    </directoryhash>\n";
  };
  // Entries follow generation_entry_less on the raw names; a file entry carries size, modification
  // time and its digest with action, a folder entry its time and a content and structure pair.
  std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n"
      "  <creatorinfo>\n"
      "    <creationdate>" + d + "</creationdate>\n"
      "    <hostname>cart&lt;1&gt;</hostname>\n"
      "    <tool version=\"2.1.1\">tirn-dit</tool>\n"
      "    <author role=\"DIT\">dit &amp; co</author>\n"
      "  </creatorinfo>\n"
      "  <processinfo>\n"
      "    <process>in-place</process>\n"
      "    <roothash>\n"
      "      <content>\n        " + digest(dirs.root.content.c_str()) + "\n      </content>\n"
      "      <structure>\n        " + digest(dirs.root.structure.c_str()) + "\n      </structure>\n"
      "    </roothash>\n"
      "    <ignore>\n"
      "      <pattern>*.tirndit-partial</pattern>\n"
      "      <pattern>*.tirndit-tmp</pattern>\n"
      "      <pattern>.DS_Store</pattern>\n"
      "      <pattern>ascmhl</pattern>\n"
      "      <pattern>ascmhl/</pattern>\n"
      "      <pattern>._*</pattern>\n"
      "      <pattern>.Spotlight-V100</pattern>\n"
      "      <pattern>.fseventsd</pattern>\n"
      "      <pattern>.Trashes</pattern>\n"
      "      <pattern>.TemporaryItems</pattern>\n"
      "      <pattern>.DocumentRevisions-V100</pattern>\n"
      "      <pattern>System Volume Information</pattern>\n"
      "      <pattern>.apdisk</pattern>\n"
      "      <pattern>Thumbs.db</pattern>\n"
      "      <pattern>.Trash-1000</pattern>\n"
      "      <pattern>desktop.ini</pattern>\n"
      "      <pattern>$RECYCLE.BIN</pattern>\n"
      "      <pattern>.VolumeIcon.icns</pattern>\n"
      "      <pattern>.com.apple.timemachine.donotpresent</pattern>\n"
      "      <pattern>.PKInstallSandboxManager-SystemSoftware</pattern>\n"
      "    </ignore>\n"
      "  </processinfo>\n"
      "  <hashes>\n"
      "    <hash>\n"
      "      <path size=\"1024\" lastmodificationdate=\"2024-05-01T14:45:11+01:00\">A/B/c.mov</path>\n"
      "      <xxh64 action=\"verified\" hashdate=\"" + d + "\">2222222222222222</xxh64>\n"
      "    </hash>\n" +
      dir_entry("A/B", "2024-05-01T15:16:40+01:00") +
      "    <hash>\n"
      "      <path size=\"2048\" lastmodificationdate=\"1970-01-01T01:00:00+01:00\">A/d.mov</path>\n"
      "      <xxh64 action=\"original\" hashdate=\"" + d + "\">1111111111111111</xxh64>\n"
      "    </hash>\n" +
      dir_entry("A", "2024-05-01T15:18:20+01:00") +
      "    <hash>\n"
      "      <path size=\"5\" lastmodificationdate=\"2024-05-01T14:26:40+01:00\">A.txt</path>\n"
      "      <xxh64 action=\"original\" hashdate=\"" + d + "\">0123456789abcdef</xxh64>\n"
      "    </hash>\n"
      "    <hash>\n"
      "      <path size=\"7\" lastmodificationdate=\"1970-01-01T00:00:00+00:00\">R&amp;D/&lt;x&gt;.mov</path>\n"
      "      <xxh64 action=\"failed\" hashdate=\"" + d + "\">3333333333333333</xxh64>\n"
      "    </hash>\n" +
      dir_entry("R&amp;D", "2024-05-01T15:20:00+01:00") +
      // Sorted by the raw names: ";" before "<", though "&lt;" would sort first.
      "    <hash>\n"
      "      <path size=\"1\" lastmodificationdate=\"1970-01-01T01:00:00+01:00\">x;y</path>\n"
      "      <xxh64 action=\"original\" hashdate=\"" + d + "\">5555555555555555</xxh64>\n"
      "    </hash>\n"
      "    <hash>\n"
      "      <path size=\"1\" lastmodificationdate=\"1970-01-01T01:00:00+01:00\">x&lt;y</path>\n"
      "      <xxh64 action=\"original\" hashdate=\"" + d + "\">4444444444444444</xxh64>\n"
      "    </hash>\n"
      "  </hashes>\n"
      "</hashlist>\n";
  // Compared byte for byte, so any change in spacing, order or escaping fails here.
  EXPECT_EQ(*text, want);

  fs::create_directories(dir / "check");
  // The schema check reads a file, so the text is written out first.
  write_atomic(dir / "check/g.mhl", *text);
  expect_schema_valid(dir / "check/g.mhl");

  // A folder gone since the scan is dated at the generation's own second.
  in.folders.push_back("gone");
  auto with_gone = render_generation(in);
  ASSERT_TRUE(with_gone);
  // gone is not on disk, so no modification time can be read for it.
  EXPECT_NE(with_gone->find("<path lastmodificationdate=\"" + d + "\">gone</path>"), std::string::npos);
}

TEST(Generation, EmptyAndBlankCreatorLines) {
  GenerationInput in;
  // The root need not exist when nothing is listed.
  in.root = "/nonexistent";
  in.process = "in-place";
  in.author = "";
  in.comment = "  ";
  in.created = local_time(1714573353);
  in.hostname = "h";
  auto text = render_generation(in);
  ASSERT_TRUE(text);
  // An empty author writes no author element, while a comment of blanks is kept exactly as given.
  EXPECT_EQ(text->find("<author"), std::string::npos);
  EXPECT_NE(text->find("    <comment>  </comment>\n"), std::string::npos);
  // Nothing to list: no <hashes> element, which the schema would reject empty.
  EXPECT_EQ(text->find("<hashes>"), std::string::npos);
  // The text ends right after processinfo.
  EXPECT_TRUE(text->ends_with("  </processinfo>\n</hashlist>\n"));
  const std::string nothing = "ef46db3751d8e999";
  // The root content is the digest of empty input; the default algorithm of GenerationInput
  // renders as xxh64 here, as the closing tag searched for shows.
  EXPECT_NE(text->find(">" + nothing + "</xxh64>\n      </content>"), std::string::npos);
}

TEST(Generation, TwoInARowAndChain) {
  TempDir dir;
  const fs::path root = dir / "A001";
  write_file(root / "clip.mov", "abc");
  std::vector<HashEntry> files{{"clip.mov", 3, 1714570000, "44bc2cf5ad770999", "original"}};
  // The arguments are root, algorithm, files, folders, process, author and comment; the result is
  // the new generation file name inside root/ascmhl, or an error.
  auto first = write_generation(root, HashAlgorithm::xxh64, files, {}, "transfer", "dit", "");
  ASSERT_TRUE(first) << first.error();
  auto second = write_generation(root, HashAlgorithm::xxh64, files, {}, "in-place", "", "sealed");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(first->starts_with("0001_A001_")) << *first;
  EXPECT_TRUE(second->starts_with("0002_A001_")) << *second;
  EXPECT_TRUE(first->ends_with("Z.mhl"));

  // The first write made the history folder and its chain file as well.
  auto chain = parse_chain(root / "ascmhl/ascmhl_chain.xml");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].sequence, 1u);
  EXPECT_EQ(chain[0].path, *first);
  // Each chain entry holds the C4 id of its generation file's exact bytes.
  EXPECT_EQ(chain[0].c4, c4_id(read_file(root / "ascmhl" / *first)));
  EXPECT_EQ(chain[1].sequence, 2u);
  EXPECT_EQ(chain[1].c4, c4_id(read_file(root / "ascmhl" / *second)));
  // The fixture checks the whole history folder against the schemas.
  expect_history_valid(root);

  // A chain whose greatest number is 9999 goes on with 10000.
  write_chain(root / "ascmhl/ascmhl_chain.xml", {{9999, *first, chain[0].c4}, {3, *second, chain[1].c4}});
  auto next = write_generation(root, HashAlgorithm::xxh64, files, {}, "in-place", "", "");
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->starts_with("10000_A001_")) << *next;
  chain = parse_chain(root / "ascmhl/ascmhl_chain.xml");
  ASSERT_EQ(chain.size(), 3u);
  // The rewritten chain is listed by sequence: 3, then 9999, then 10000.
  EXPECT_EQ(chain[0].sequence, 3u);
  EXPECT_EQ(chain[2].sequence, 10000u);
  expect_history_valid(root);
}

TEST(Generation, NumbersPastGenerationFilesWithoutChainEntry) {
  TempDir dir;
  const fs::path root = dir / "R";
  // The first write creates the missing root and its history, giving generation 1.
  ASSERT_TRUE(write_generation(root, HashAlgorithm::md5, {}, {}, "in-place", "", ""));
  // A generation file numbered 41 that the chain does not name.
  write_file(root / "ascmhl/0041_R_2024-01-01_000000Z.mhl", "<hashlist/>");
  auto name = write_generation(root, HashAlgorithm::md5, {}, {}, "in-place", "", "");
  ASSERT_TRUE(name) << name.error();
  // Numbering also passes generation files found in the folder, so 42 rather than 2.
  EXPECT_TRUE(name->starts_with("0042_R_")) << *name;
}

// Generation files without a chain: a new chain naming only the new
// generation would leave the others unproved, so nothing is written.
TEST(Generation, GenerationsWithoutAChainAreLeftAlone) {
  TempDir dir;
  const fs::path root = dir / "R";
  write_file(root / "a.bin", "abc");
  write_file(root / "ascmhl/0001_R_2024-01-01_000000Z.mhl", "<hashlist/>");
  auto r = write_generation(root, HashAlgorithm::xxh64, {{"a.bin", 3, 0, "44bc2cf5ad770999", "original"}}, {},
                            "in-place", "", "");
  ASSERT_FALSE(r);
  // The message names the history folder and says nothing was changed.
  EXPECT_EQ(r.error(), "cannot add an ASC MHL generation: " + display_path(root / "ascmhl") +
                           " holds generations but no chain file; nothing was changed");
  // Nothing is new, not even the lock file every writer of the history
  // takes: it goes with the lock.
  std::vector<std::string> names;
  // Only the lone generation file is there: no chain, no lock file and no new generation.
  for (const auto& e : fs::directory_iterator(root / "ascmhl")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"0001_R_2024-01-01_000000Z.mhl"}));
}

TEST(Generation, UnreadableChainIsLeftAlone) {
  TempDir dir;
  const fs::path root = dir / "R";
  write_file(root / "x.bin", "x");
  std::vector<HashEntry> files{{"x.bin", 1, 0, "0000000000000001", "original"}};
  // A first write gives a valid chain and one generation, so each bad chain below sits beside a
  // real generation.
  ASSERT_TRUE(write_generation(root, HashAlgorithm::xxh64, files, {}, "in-place", "", ""));
  const fs::path chain = root / "ascmhl/ascmhl_chain.xml";

  const std::string bad[] = {
      std::string("<ascmhldirectory>\xff\xfe</ascmhldirectory>\n"),  // not UTF-8
      std::string("<ascmhldirectory><hashlist sequencenr='1'><path>a</path></hashlist>"
                  "</ascmhldirectory>\n"),                              // not recognised
      std::string("<ascmhldirectory><hashlist sequencenr='1'><path>a</path><c4>b</c4>\n"),  // cut off
      std::string("<ascmhldirectory>\n</ascmhldirectory>\n"),           // generation files, no entry
  };
  for (const auto& text : bad) {
    write_file(chain, text);
    // Counting the folder before and after shows the refused write left no new file of any kind
    // behind.
    auto before = std::distance(fs::directory_iterator(root / "ascmhl"), fs::directory_iterator());
    auto r = write_generation(root, HashAlgorithm::xxh64, files, {}, "in-place", "", "");
    ASSERT_FALSE(r);
    // The error names the chain file, and the chain is left byte for byte.
    EXPECT_NE(r.error().find(display_path(chain)), std::string::npos) << r.error();
    EXPECT_EQ(read_file(chain), text);
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "ascmhl"), fs::directory_iterator()), before);
  }

  // A chain that is a folder cannot be read either.
  fs::remove(chain);
  // A folder under the chain's name.
  fs::create_directories(chain);
  EXPECT_FALSE(write_generation(root, HashAlgorithm::xxh64, files, {}, "in-place", "", ""));
}

// A chain path whose reference names no character XML can carry (a
// surrogate, past U+10FFFF, a number too long to be one, a control
// character) is no entry: the history is not continued over it, and the
// chain is never rewritten with text that is not UTF-8.
TEST(Chain, ReferencesToNoCharacterAreRefused) {
  TempDir dir;
  const fs::path root = dir / "R";
  write_file(root / "x.bin", "x");
  std::vector<HashEntry> files{{"x.bin", 1, 0, "0000000000000001", "original"}};
  auto first = write_generation(root, HashAlgorithm::xxh64, files, {}, "in-place", "", "");
  ASSERT_TRUE(first) << first.error();
  const fs::path chain = root / "ascmhl/ascmhl_chain.xml";
  const std::string good = read_file(chain);
  for (const char* ref : {"&#xD800;", "&#xdfff;", "&#55296;", "&#x110000;", "&#1114112;",
                          "&#x100000041;", "&#99999999999999999999999999999965;", "&#x1;", "&#xFFFE;"}) {
    SCOPED_TRACE(ref);
    // A second entry is put just before the closing tag, so the rest of the file stays the good
    // chain.
    std::string text = good;
    text.insert(text.rfind("</ascmhldirectory>"),
                std::string("  <hashlist sequencenr=\"2\">\n    <path>0002_R") + ref +
                    ".mhl</path>\n    <c4>" + c4_id("y") + "</c4>\n  </hashlist>\n");
    write_file(chain, text);
    auto entries = parse_chain(chain);
    // Only the entry with the bad reference is dropped; the first entry still reads, unlike a raw
    // byte that is not UTF-8, which empties the whole read.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, *first);
    // The write is still refused, since continuing would pass over the entry that cannot be read,
    // and the chain is left as it was.
    auto r = write_generation(root, HashAlgorithm::xxh64, files, {}, "in-place", "", "");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(display_path(chain)), std::string::npos) << r.error();
    EXPECT_EQ(read_file(chain), text);
  }
  // What is written is always text XML can carry.
  EXPECT_FALSE(write_chain(chain, {{1, std::string("0001_R\xed\xa0\x80.mhl"), c4_id("y")}}));
  EXPECT_FALSE(write_chain(chain, {{1, std::string("0001_R\x01.mhl"), c4_id("y")}}));
  // The good chain is put back so the next check fails only on the root's name.
  write_file(chain, good);
  // A root name with a control character cannot go into a generation name, so the write is refused
  // before any chain is made.
  auto odd = write_generation(dir / "A\x01", HashAlgorithm::xxh64, {}, {}, "in-place", "", "");
  ASSERT_FALSE(odd);
  EXPECT_FALSE(fs::exists(dir / "A\x01/ascmhl/ascmhl_chain.xml"));
}

TEST(Generation, IgnoredEntriesAndNamesXmlCannotCarry) {
  TempDir dir;
  const fs::path root = dir / "R";
  // Partial and temporary names that base patterns catch, and files inside C/ascmhl, a history
  // folder.
  std::vector<HashEntry> files{{"a.mov", 1, 0, "0000000000000001", "original"},
                               {"b.mov.tirndit-partial", 1, 0, "0000000000000002", "original"},
                               {"r.json.tirndit-tmp", 1, 0, "0000000000000003", "original"},
                               {"C/ascmhl/0001_C_x.mhl", 1, 0, "0000000000000004", "original"},
                               {"C/ascmhl/ascmhl_chain.xml", 1, 0, "0000000000000005", "original"},
                               {"C/d.mov", 1, 0, "0000000000000006", "original"}};
  // C/ascmhl is also given as a listed folder.
  std::vector<std::string> folders{"C", "C/ascmhl"};
  fs::create_directories(root / "C/ascmhl");
  auto name = write_generation(root, HashAlgorithm::xxh64, files, folders, "in-place", "", "");
  ASSERT_TRUE(name) << name.error();
  std::string text = read_file(root / "ascmhl" / *name);
  // What the caller lists is listed, whatever its name, and taken back from
  // the ignore patterns that would catch it; what lies in a history folder
  // no generation can list.
  for (const char* there : {">a.mov</path>", ">C/d.mov</path>", ">b.mov.tirndit-partial</path>",
                            ">r.json.tirndit-tmp</path>", "<pattern>!**/b.mov.tirndit-partial</pattern>",
                            "<pattern>!**/r.json.tirndit-tmp</pattern>"})
    EXPECT_NE(text.find(there), std::string::npos) << there;
  // Neither the files under C/ascmhl nor the folder itself appear in any path element.
  for (const char* gone : {">C/ascmhl/", ">C/ascmhl</path>"}) EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  // The root hash covers exactly what is listed.
  auto listed = directory_hashes(HashAlgorithm::xxh64, {files[0], files[1], files[2], files[5]}, {"C"});
  EXPECT_NE(text.find(">" + listed.root.structure + "</xxh64>\n      </structure>\n    </roothash>"),
            std::string::npos);
  expect_history_valid(root);

  // A control character and a byte that is not UTF-8: each write is refused with an error naming
  // the root and mentioning XML.
  for (std::string bad : {std::string("bad\x01name.mov"), std::string("x\xff.mov")}) {
    auto r = write_generation(root, HashAlgorithm::xxh64, {{bad, 1, 0, "00", "original"}}, {}, "in-place",
                              "", "");
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find(display_path(root)), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("XML"), std::string::npos) << r.error();
  }
  // The failed writes added nothing to the chain.
  EXPECT_EQ(parse_chain(root / "ascmhl/ascmhl_chain.xml").size(), 1u);

  // A carriage return, a tab and a line feed go as character references
  // and come back as they were.
  const std::string icon = "A\r/Icon\r", tab = "tab\tname.mov", lf = "line\nfeed.mov";
  auto odd = write_generation(root, HashAlgorithm::xxh64,
                              {{icon, 1, 0, "0000000000000007", "original"},
                               {tab, 1, 0, "0000000000000008", "original"},
                               {lf, 1, 0, "0000000000000009", "original"}},
                              {"A\r"}, "in-place", "", "");
  ASSERT_TRUE(odd) << odd.error();
  text = read_file(root / "ascmhl" / *odd);
  for (const char* ref : {">A&#13;/Icon&#13;</path>", ">A&#13;</path>", ">tab&#9;name.mov</path>",
                          ">line&#10;feed.mov</path>"})
    EXPECT_NE(text.find(ref), std::string::npos) << ref;
  // The outer result and the value it holds must both be present; read paths come back with the
  // raw characters.
  auto back = read_history(root);
  ASSERT_TRUE(back && *back);
  std::vector<std::string> paths;
  for (const auto& f : (*back)->files) paths.emplace_back(f.path);
  for (const auto& want : {icon, tab, lf})
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want;
  EXPECT_NE(std::find((*back)->folders.begin(), (*back)->folders.end(), "A\r"), (*back)->folders.end());
  expect_history_valid(root);

  // A write that fails on a folder without a history leaves none behind,
  // which other tools would refuse.
  const fs::path fresh = dir / "fresh";
  fs::create_directories(fresh);
  // The failing write on a folder with no history leaves no history folder behind.
  EXPECT_FALSE(write_generation(fresh, HashAlgorithm::xxh64, {{"bad\x01name.mov", 1, 0, "00", "original"}}, {},
                                "in-place", "", ""));
  EXPECT_FALSE(fs::exists(fresh / "ascmhl"));
}

// What a cut or a crash left is settled before the next write: the lock
// file an earlier version kept beside the history, known by what it says,
// goes, and so does a temporary of ours; a whole generation of ours that
// the chain does not name goes back into the chain when the chain our cut
// write left beside it names it (another tool's stays as it is, see
// above). An empty file under the old lock's name proves nothing and stays.
TEST(Generation, LeftoversOfAnUnfinishedWriteAreSettled) {
  TempDir dir;
  const fs::path root = dir / "R";
  write_file(root / "x.bin", "x");
  std::vector<HashEntry> files{{"x.bin", 1, 0, "0000000000000001", "original"}};
  auto first = write_generation(root, HashAlgorithm::xxh64, files, {}, "in-place", "", "");
  ASSERT_TRUE(first) << first.error();
  // The running Linux system's boot id, cut to its first 36 characters so the trailing newline is
  // left out.
  const std::string boot = test::read_file("/proc/sys/kernel/random/boot_id").substr(0, 36);
  const auto now = std::time(nullptr);
  struct Case {
    const char* name;
    std::string lock;
    bool ours;  // the lock file says it is ours
  };
  // The first lock names this host, this boot and a process id that cannot be running; the second
  // a different boot, so its process ended before this one began; the third another host and a
  // time an hour old; the fourth is empty.
  const Case cases[] = {
      {"this computer, its process gone",
       fmt::format("tirn-dit history lock\nhost {}\npid 999999999\nstart 1\nboot {}\ntime {}\n", host_name(), boot, now),
       true},
      {"this computer, started since",
       fmt::format("tirn-dit history lock\nhost {}\npid 1\nstart 1\nboot other\ntime {}\n", host_name(), now), true},
      {"another computer, an hour ago",
       fmt::format("tirn-dit history lock\nhost elsewhere\npid 1\nstart 1\nboot x\ntime {}\n", now - 3600), true},
      {"an empty file under its name", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock file lives beside the history folder, in the root, not inside it.
    const fs::path lock = root / "ascmhl.lock.tirndit-tmp";
    write_file(lock, c.lock);
    auto chain = parse_chain(root / "ascmhl/ascmhl_chain.xml");
    std::string unnamed = chain.back().path;
    // The last generation's name with its four-digit number replaced by the next one, zero-padded:
    // 0003_ becomes 0004_.
    unnamed.replace(0, 4, fmt::format("{:04}", chain.back().sequence + 1));
    const std::string bytes = read_file(root / "ascmhl" / chain.back().path);
    // A byte copy of the last generation, so the unnamed file is a whole generation.
    write_file(root / "ascmhl" / unnamed, bytes);
    // A half-written temporary beside it, which settling must remove.
    write_file(root / "ascmhl" / (unnamed + ".tirndit-tmp"), "half");
    // The chain the cut write was about to put in place, beside the chain.
    auto next_chain = chain;
    next_chain.push_back({chain.back().sequence + 1, unnamed, c4_id(bytes)});
    // The chain the cut write was about to put in place, naming the unnamed generation with its C4
    // id; this file is what lets settling take it back.
    write_file(root / "ascmhl/ascmhl_chain.xml.0123456789abcdef.tirndit-tmp", render_chain(next_chain));
    // Settling is run on its own before the write, and must succeed.
    ASSERT_TRUE(settle_history(root));
    auto next = write_generation(root, HashAlgorithm::xxh64, files, {}, "in-place", "", "");
    ASSERT_TRUE(next) << next.error();
    // The lock goes exactly when its text says it is ours; the empty file stays.
    EXPECT_EQ(fs::exists(lock), !c.ours);
    auto after = parse_chain(root / "ascmhl/ascmhl_chain.xml");
    ASSERT_EQ(after.size(), chain.size() + 2);
    EXPECT_EQ(after[chain.size()].path, unnamed);
    EXPECT_EQ(after.back().path, *next);
    // Two new entries: the recovered generation, then the new one, numbered two past the earlier
    // last.
    EXPECT_EQ(after.back().sequence, chain.back().sequence + 2);
    std::size_t in_folder = 0;
    for (const auto& e : fs::directory_iterator(root / "ascmhl")) {
      (void)e;
      ++in_folder;
    }
    // The lock is not in this folder, so the count holds in every case: generations plus the
    // chain, with every temporary gone.
    EXPECT_EQ(in_folder, after.size() + 1) << "only the generations and the chain stay";
  }

  // Without such a chain, nothing shows the generation was written for
  // this folder (a copy from another folder's history looks the same): it
  // stays as it is, outside the chain.
  auto chain = parse_chain(root / "ascmhl/ascmhl_chain.xml");
  std::string unnamed = chain.back().path;
  unnamed.replace(0, 4, fmt::format("{:04}", chain.back().sequence + 1));
  const std::string bytes = read_file(root / "ascmhl" / chain.back().path);
  write_file(root / "ascmhl" / unnamed, bytes);
  // A temporary in the form the chain's temporary takes, with a hex middle part.
  write_file(root / "ascmhl" / (unnamed + ".0123456789abcdef.tirndit-tmp"), "half");
  ASSERT_TRUE(settle_history(root));
  auto settled = parse_chain(root / "ascmhl/ascmhl_chain.xml");
  // No temporary chain names the copy, so the chain is unchanged.
  ASSERT_EQ(settled.size(), chain.size());
  EXPECT_EQ(settled.back().path, chain.back().path);
  // The generation is left exactly as it was, while the temporary is removed.
  EXPECT_EQ(read_file(root / "ascmhl" / unnamed), bytes);
  EXPECT_FALSE(fs::exists(root / "ascmhl" / (unnamed + ".0123456789abcdef.tirndit-tmp")));
}

TEST(Generation, FolderThatCannotBeMade) {
  TempDir dir;
  // A file named ascmhl stands where the history folder must go.
  write_file(dir / "R/ascmhl", "a file in the way");
  auto r = write_generation(dir / "R", HashAlgorithm::xxh64, {}, {}, "in-place", "", "");
  ASSERT_FALSE(r);
  // The error starts with "cannot make folder " and comes back as a failed result.
  EXPECT_TRUE(r.error().starts_with("cannot make folder ")) << r.error();
}

}  // namespace
}  // namespace tirn
