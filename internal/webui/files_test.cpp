/*
 * Tests FileTree's lookups and sub-trees, then checks that the built-in static assets are what the
 * dashboard and its manifest expect. Open tells a file (data returned) from a folder (no data,
 * *dir set) and from a miss (neither). Sub returns a tree rooted at a folder. The FilesStatic
 * tests read each asset through the Static helper and check its real format: a JPEG, a PNG walked
 * chunk by chunk with zlib, and two JSON documents parsed with Boost.JSON whose contents and
 * layout are fixed.
 */
#include "internal/webui/files.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrane::webui {
namespace {

TEST(FileTree, OpenFindsFilesAndFolders) {
  // The entries are given out of name order, and "a.b" falls between "a" and "a/x.js" because '.'
  // sorts before '/'.
  FileTree tree({{"b.txt", "B"}, {"a/x.js", "X"}, {"a.b", "AB"}, {"a/deep/y", "Y"}});
  bool dir = false;
  // Open returns an optional view of the bytes, so comparing it with "B" compares the contained
  // data.
  EXPECT_EQ(tree.Open("b.txt", &dir), "B");
  EXPECT_FALSE(dir);
  EXPECT_EQ(tree.Open("a/deep/y", &dir), "Y");
  EXPECT_EQ(tree.Open("a.b", &dir), "AB");
  // Folders: the root, "a" (although "a.b" sorts between "a" and "a/..."), "a/deep".
  for (std::string_view folder : {".", "a", "a/deep"}) {
    // A folder yields no data but sets *dir, which tells it apart from a miss.
    EXPECT_FALSE(tree.Open(folder, &dir)) << folder;
    EXPECT_TRUE(dir) << folder;
  }
  // Prefixes of real names ("a/x", "a/dee") and paths below a file must all miss, and each must
  // clear *dir even after the folder loop left it true.
  for (std::string_view missing : {"c", "a/x", "a/deep/y/z", "b.txt/x", "a/dee"}) {
    EXPECT_FALSE(tree.Open(missing, &dir)) << missing;
    EXPECT_FALSE(dir) << missing;
  }
}

TEST(FileTree, SubTakesTheFolderAsRoot) {
  FileTree tree(
      {{"static/app.js", "JS"}, {"static/img/a.png", "P"}, {"staticx", "no"}, {"other/f", "no"}});
  std::string error;
  // Sub strips the folder prefix from its files: "staticx" shares the prefix text but not the
  // folder, and "other/f" lies outside it, so exactly two files remain.
  auto sub = tree.Sub("static", &error);
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->files().size(), 2u);
  bool dir = false;
  EXPECT_EQ(sub->Open("app.js", &dir), "JS");
  EXPECT_EQ(sub->Open("img/a.png", &dir), "P");
  // Sub's result holds no entry named "staticx", since that name lies outside "static".
  EXPECT_FALSE(sub->Open("staticx", &dir));

  // Empty, rooted, slash-ended, dotted and doubled-slash names are each refused, with the error
  // text "sub NAME: invalid argument".
  for (std::string_view bad : {"", "/static", "static/", "../static", "a//b", "./static"}) {
    EXPECT_FALSE(tree.Sub(bad, &error)) << bad;
    EXPECT_EQ(error, "sub " + std::string(bad) + ": invalid argument");
  }
}

}  // namespace
}  // namespace veltrane::webui

// --- The built-in files
// ---------------------------------------------------------------------------

namespace veltrane::webui {
namespace {

// A missing asset gives an empty view rather than failing here, so the caller's size or parse
// check reports it.
std::string_view Static(std::string_view name) {
  bool is_dir = false;
  auto data = files_static().Open("static/" + std::string(name), &is_dir);
  return data.value_or(std::string_view());
}

TEST(FilesStatic, HoldsTheAssetSetFlat) {
  std::vector<std::string> names;
  for (const File& f : files_static().files()) {
    names.emplace_back(f.name);
    // The first 7 bytes must be the "static/" prefix, and no further '/' may follow it.
    EXPECT_EQ(f.name.substr(0, 7), "static/") << f.name;
    EXPECT_EQ(f.name.find('/', 7), std::string_view::npos) << f.name << " is in a subfolder";
  }
  for (const char* want :
       {"static/logo.png", "static/wux.png", "static/world.geo.json", "static/manifest.json"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
}

// Reads four bytes at `at` as a big-endian number, going through uint8_t so bytes of 0x80 and
// above do not sign-extend. For example, bytes 00 00 01 C9 give 457. The caller keeps at+4 within
// `d`.
uint32_t Be32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(d[at + 3]));
}

// The file is named logo.png, but the test requires its bytes to be a JPEG.
TEST(FilesStatic, LogoIsA1024SquareJpeg) {
  std::string_view logo = Static("logo.png");
  ASSERT_GE(logo.size(), 4u);
  EXPECT_EQ(logo.substr(0, 3), "\xff\xd8\xff");  // start of image
  // The JFIF identifier sits at offset 6, after the two-byte marker and two-byte length of the
  // first segment.
  EXPECT_EQ(logo.substr(6, 5), std::string_view("JFIF\0", 5));

  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  // libjpeg's default error_exit ends the process. This captureless lambda converts to the needed
  // function pointer and throws instead, so a decode error becomes a test failure.
  jerr.error_exit = [](j_common_ptr c) {
    throw std::runtime_error(c->err->jpeg_message_table[c->err->msg_code]);
  };
  try {
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(logo.data()), logo.size());
    ASSERT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
    jpeg_start_decompress(&cinfo);
    EXPECT_EQ(cinfo.output_width, 1024u);
    EXPECT_EQ(cinfo.output_height, 1024u);
    EXPECT_EQ(cinfo.output_components, 3);
    // Holds one scanline: 1024 pixels times 3 components is 3072 bytes.
    std::vector<unsigned char> row(cinfo.output_width * cinfo.output_components);
    unsigned long sum = 0;
    // Each jpeg_read_scanlines call advances output_scanline by the rows it read, here one at a
    // time, until all 1024 rows are read.
    while (cinfo.output_scanline < cinfo.output_height) {
      unsigned char* rows[] = {row.data()};
      jpeg_read_scanlines(&cinfo, rows, 1);
      for (unsigned char v : row) sum += v;
    }
    jpeg_finish_decompress(&cinfo);
    EXPECT_EQ(jerr.num_warnings, 0);
    EXPECT_GT(sum, 0u);  // not a blank picture
  } catch (const std::exception& e) {
    ADD_FAILURE() << "logo.png does not decode: " << e.what();
  }
  // This sits outside the try block, so the decompressor is destroyed after both success and a
  // thrown error.
  jpeg_destroy_decompress(&cinfo);
}

TEST(FilesStatic, EmblemIsA457By665RgbaPng) {
  std::string_view png = Static("wux.png");
  // The 8-byte signature plus the smallest header chunk: a 4-byte length, 4-byte type, 13-byte
  // body and 4-byte CRC make 25.
  ASSERT_GE(png.size(), 8u + 25u);
  ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Walk the chunks: lengths and checksums hold, IHDR first, IEND last.
  size_t at = 8;
  std::string idat;
  std::vector<std::string> types;
  uint32_t width = 0, height = 0;
  // Each chunk takes 12 bytes of framing (length, type, CRC) plus its body. The loop stops when
  // less than that framing remains.
  while (at + 12 <= png.size()) {
    const uint32_t len = Be32(png, at);
    ASSERT_LE(at + 12 + len, png.size());
    std::string_view type = png.substr(at + 4, 4);
    std::string_view body = png.substr(at + 8, len);
    // The CRC covers the type and body but not the length. It is computed by chaining crc32 over
    // the two pieces.
    const uLong crc = crc32(crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4),
                            reinterpret_cast<const Bytef*>(body.data()), len);
    EXPECT_EQ(crc, Be32(png, at + 8 + len)) << type;
    types.emplace_back(type);
    if (type == "IHDR") {
      ASSERT_EQ(len, 13u);
      width = Be32(body, 0);
      height = Be32(body, 4);
      EXPECT_EQ(static_cast<int>(body[8]), 8);   // 8 bits a sample
      EXPECT_EQ(static_cast<int>(body[9]), 6);   // RGBA
      EXPECT_EQ(static_cast<int>(body[12]), 0);  // not interlaced
    }
    // Image data may be split over several IDAT chunks, and their bodies form a single zlib stream
    // only once joined.
    if (type == "IDAT") idat += body;
    at += 12 + len;
  }
  // Reaching exactly the end means no stray bytes follow the last chunk.
  EXPECT_EQ(at, png.size());
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types.back(), "IEND");
  EXPECT_EQ(width, 457u);
  EXPECT_EQ(height, 665u);
  // The image data inflates to one filter byte and 457 RGBA pixels per row.
  std::vector<unsigned char> raw(665 * (1 + 457 * 4) + 1);
  // The buffer is one byte larger than the expected 665 × 1829 = 1,216,285 bytes. A stream that
  // inflates any further then shows up as a wrong raw_len, or as a failed uncompress.
  uLongf raw_len = raw.size();
  ASSERT_EQ(
      uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
      Z_OK);
  EXPECT_EQ(raw_len, 665u * (1 + 457 * 4));
}

TEST(FilesStatic, WorldOutlinesAreCountryFeatures) {
  std::string_view text = Static("world.geo.json");
  boost::system::error_code ec;
  // Parsing into an error code keeps a malformed file as a test failure rather than an exception.
  boost::json::value doc = boost::json::parse(text, ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto& root = doc.as_object();
  EXPECT_EQ(root.at("type"), "FeatureCollection");
  const auto& features = root.at("features").as_array();
  EXPECT_GT(features.size(), 150u);
  // One feature a line: the collection's opening line, then a line per feature, then the close.
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), features.size() + 2);

  std::set<std::string> ids;
  size_t multi = 0;
  for (const auto& fv : features) {
    const auto& f = fv.as_object();
    std::vector<std::string> keys;
    for (const auto& kv : f) keys.emplace_back(kv.key());
    // boost::json::object keeps insertion order, so this fixes both the key set and the order in
    // which keys appear in the file.
    ASSERT_EQ(keys, (std::vector<std::string>{"type", "id", "properties", "geometry"}));
    EXPECT_EQ(f.at("type"), "Feature");
    const std::string id(f.at("id").as_string());
    const auto& props = f.at("properties").as_object();
    ASSERT_EQ(props.size(), 1u) << id;
    const std::string name(props.at("name").as_string());
    EXPECT_FALSE(name.empty()) << id;
    // Only ids of three capital letters must be unique; the two other accepted id forms may
    // repeat.
    const bool alpha3 = id.size() == 3 && std::all_of(id.begin(), id.end(),
                                                      [](char c) { return c >= 'A' && c <= 'Z'; });
    EXPECT_TRUE(alpha3 || id == "-99" || id == "CS-KM") << id;
    if (alpha3) {
      EXPECT_TRUE(ids.insert(id).second) << "duplicate " << id;
    }

    const auto& g = f.at("geometry").as_object();
    const std::string type(g.at("type").as_string());
    ASSERT_TRUE(type == "Polygon" || type == "MultiPolygon") << name;
    std::vector<const boost::json::array*> polygons;
    // A Polygon's coordinates are a list of rings. A MultiPolygon's are a list of such polygons,
    // each pushed separately so both are checked alike.
    if (type == "Polygon") {
      polygons.push_back(&g.at("coordinates").as_array());
    } else {
      ++multi;
      for (const auto& p : g.at("coordinates").as_array()) polygons.push_back(&p.as_array());
    }
    for (const auto* polygon : polygons) {
      ASSERT_FALSE(polygon->empty()) << name;
      for (const auto& ring_v : *polygon) {
        const auto& ring = ring_v.as_array();
        // A closed ring needs at least four points, since the first point is repeated as the last.
        ASSERT_GE(ring.size(), 4u) << name;
        EXPECT_EQ(ring.front(), ring.back()) << name << ": ring not closed";
        for (const auto& pt : ring) {
          const auto& xy = pt.as_array();
          ASSERT_EQ(xy.size(), 2u) << name;
          // to_number<double> accepts both integer and fractional JSON numbers.
          const double lon = xy[0].to_number<double>(), lat = xy[1].to_number<double>();
          EXPECT_TRUE(lon >= -180 && lon <= 180 && lat >= -90 && lat <= 90) << name;
        }
      }
    }
  }
  for (const char* id : {"AFG", "USA", "BRA", "CHN", "RUS", "AUS", "ZAF", "FJI"}) {
    EXPECT_TRUE(ids.count(id)) << id;
  }
  EXPECT_GT(multi, 0u);
  // Six decimals at most.
  size_t digits = 0, most = 0;
  // A '.' starts counting digits; any other non-digit ends the run. For example, "12.3456789"
  // gives 7 and fails the bound.
  bool fraction = false;
  for (char c : text) {
    if (c == '.') {
      fraction = true;
      digits = 0;
    } else if (fraction && c >= '0' && c <= '9') {
      most = std::max(most, ++digits);
    } else {
      fraction = false;
    }
  }
  EXPECT_LE(most, 6u);
}

TEST(FilesStatic, ManifestDescribesTheApp) {
  std::string_view text = Static("manifest.json");
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto& m = doc.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : m) keys.emplace_back(kv.key());
  // Compared as a vector, so the manifest's keys must appear in exactly this order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "short_name", "description", "start_url", "display",
                                      "orientation", "theme_color", "background_color", "scope",
                                      "lang", "categories", "icons", "screenshots", "shortcuts"}));
  EXPECT_EQ(m.at("name"), "Veltran \xe2\x80\x94 Secure Proxy Dashboard");
  EXPECT_EQ(m.at("short_name"), "Veltran");
  EXPECT_EQ(m.at("description"),
            "High-speed, secure proxy dashboard with SOCKS5, SOCKS4 and HTTPS tunneling.");
  EXPECT_EQ(m.at("start_url"), "/index.html");
  EXPECT_EQ(m.at("display"), "standalone");
  EXPECT_EQ(m.at("orientation"), "any");
  EXPECT_EQ(m.at("theme_color"), "#05080d");
  EXPECT_EQ(m.at("background_color"), "#05080d");
  EXPECT_EQ(m.at("scope"), "/");
  EXPECT_EQ(m.at("lang"), "en");
  // Comparing with a parsed JSON value checks the whole array, order included.
  EXPECT_EQ(m.at("categories"), boost::json::parse(R"(["utilities","security","productivity"])"));
  EXPECT_TRUE(m.at("screenshots").as_array().empty());
  EXPECT_EQ(m.at("shortcuts"), boost::json::parse(R"([
      {"name":"Dashboard","url":"/index.html","description":"Open proxy dashboard"},
      {"name":"Login","url":"/login.html","description":"Sign in to Veltran"}])"));
  // The icons say what the logo file really is.
  const auto& icons = m.at("icons").as_array();
  // Both icons name logo.png, declare it JPEG at 1024×1024, and serve as both normal and maskable.
  ASSERT_EQ(icons.size(), 2u);
  for (const auto& icon : icons) {
    EXPECT_EQ(icon.at("src"), "logo.png");
    EXPECT_EQ(icon.at("sizes"), "1024x1024");
    EXPECT_EQ(icon.at("type"), "image/jpeg");
    EXPECT_EQ(icon.at("purpose"), "any maskable");
  }
  // Checks the icons' declared type against the file's real leading bytes.
  EXPECT_EQ(Static("logo.png").substr(0, 3), "\xff\xd8\xff");
  // Two-space indentation.
  EXPECT_EQ(text.substr(0, 12), "{\n  \"name\": ");
}

}  // namespace
}  // namespace veltrane::webui
