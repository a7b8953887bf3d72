/*
 * Reads and writes the job file: JSON with a version number, a list of text and image watermark
 * items, and optional output settings. ParseJobText parses the text twice. It first builds a json
 * document, then runs a SAX pass in which TCountingIterator lets TLineRecorder note each value's
 * line under its JSON pointer. TReader checks each value's type and range, throwing TRefusal with
 * path and line on the first hard error, and adds warnings and missing image files to the report.
 * JobText writes all item fields back with image paths relative to the target's folder where
 * possible, and WriteJobFile stores that text through a temporary file renamed over the target.
 */
#include "compose/JobFile.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

using nlohmann::json;

namespace {
// Upper bound for an item's widthPx.
constexpr int kMaxSideForFile = 16384;  // pixels: larger than any frame
}

namespace {

// ---- lines of the values ----

// An input iterator over the text that tells how far the parser has read.
struct TCountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // at is the current character, base the text's start, and read the counter updated on every
    // step. The end iterator carries no counter.
    const char* at = nullptr;
    const char* base = nullptr;
    size_t* read = nullptr;

    reference operator*() const { return *at; }
    TCountingIterator& operator++() {
        ++at;
        if (read) *read = size_t(at - base);
        return *this;
    }
    TCountingIterator operator++(int) {
        TCountingIterator before = *this;
        ++*this;
        return before;
    }
    // Equality compares only the position, so an iterator with a counter meets the counterless end
    // iterator at the text's end.
    bool operator==(const TCountingIterator& o) const { return at == o.at; }
    bool operator!=(const TCountingIterator& o) const { return at != o.at; }
};

// Records the line of every value by its JSON pointer ("/items/1/anchor").
class TLineRecorder : public nlohmann::json_sax<json> {
public:
    // Only references to the text and the counter are held; both must outlive the parse.
    TLineRecorder(const std::string& text, const size_t& read) : FText(text), FRead(read) {}

    // JSON pointer to 1-based line, filled as the SAX pass meets each value.
    std::map<std::string, int> Lines;

    bool null() override { return Scalar(); }
    bool boolean(bool) override { return Scalar(); }
    bool number_integer(number_integer_t) override { return Scalar(); }
    bool number_unsigned(number_unsigned_t) override { return Scalar(); }
    bool number_float(number_float_t, const string_t&) override { return Scalar(); }
    bool string(string_t&) override { return Scalar(); }
    bool binary(binary_t&) override { return Scalar(); }
    // A container's own line is recorded before its frame is pushed, so "/items" gets the line of
    // its opening bracket.
    bool start_object(std::size_t) override {
        Record();
        FStack.push_back({false, 0, {}});
        return true;
    }
    // The key is stored on the top frame, so the value that follows is recorded under it.
    bool key(string_t& k) override {
        if (!FStack.empty()) FStack.back().key = k;
        return true;
    }
    bool end_object() override { return End(); }
    bool start_array(std::size_t) override {
        Record();
        FStack.push_back({true, 0, {}});
        return true;
    }
    bool end_array() override { return End(); }
    // Returning false stops the pass. The text already passed json::parse, so this is not expected
    // to happen.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    struct TFrame {
        bool array;
        size_t index;
        std::string key;
    };

    // Builds for example "/items/1/anchor" from the open containers, using the index for arrays
    // and the key for objects. TAt builds pointers the same way.
    std::string Pointer() const {
        std::string p;
        for (const TFrame& f : FStack)
            p += "/" + (f.array ? std::to_string(f.index) : f.key);
        return p;
    }
    // The line of the last character read that is not white space: the value's own, also when
    // the parser has looked one character past it.
    int LineNow() const {
        // The parser may have read one character past the value, such as a comma or newline.
        // Stepping back over white space finds the value's last character: for "5\n" with 2 read,
        // end becomes 1 and the line is that of '5'.
        size_t end = std::min(FRead, FText.size());
        while (end > 0 && std::isspace(static_cast<unsigned char>(FText[end - 1])))
            --end;
        return 1 + int(std::count(FText.begin(), FText.begin() + ptrdiff_t(end), '\n'));
    }
    // emplace leaves an existing entry, so a pointer met twice keeps its first line.
    void Record() { Lines.emplace(Pointer(), LineNow()); }
    // After each value in an array the index advances, so the next element gets the next number.
    void Next() {
        if (!FStack.empty() && FStack.back().array) ++FStack.back().index;
    }
    bool Scalar() {
        Record();
        Next();
        return true;
    }
    // A closed container is popped and then counted as one element of its parent array.
    bool End() {
        if (!FStack.empty()) FStack.pop_back();
        Next();
        return true;
    }

    const std::string& FText;
    const size_t& FRead;
    std::vector<TFrame> FStack;
};

// ---- reading ----

struct TRefusal {
    // Thrown by TReader::Refuse and caught in ParseJobText, which turns it into the error text.
    std::string text;
};

class TReader {
public:
    TReader(const std::map<std::string, int>& lines, TJobReport& report)
        : FLines(lines), FReport(report) {}

    // A place in the document: the path shown ("items[1].anchor") and its pointer.
    struct TAt {
        std::string shown, pointer;
        // At the root the shown path is empty, so a top-level key shows as "items", not ".items".
        // items.Index(1).Key("anchor") gives "items[1].anchor" and "/items/1/anchor".
        TAt Key(const std::string& k) const {
            return {shown.empty() ? k : shown + "." + k, pointer + "/" + k};
        }
        TAt Index(size_t i) const {
            return {shown + "[" + std::to_string(i) + "]", pointer + "/" + std::to_string(i)};
        }
    };

    // Empty when the SAX pass recorded no line for this pointer.
    std::string Where(const TAt& at) const {
        auto it = FLines.find(at.pointer);
        std::string line = it != FLines.end() ? " (line " + std::to_string(it->second) + ")" : "";
        return line;
    }
    [[noreturn]] void Refuse(const TAt& at, const std::string& why) const {
        throw TRefusal{(at.shown.empty() ? std::string() : at.shown + ": ") + why + Where(at)};
    }
    void Warn(const TAt& at, const std::string& why) const {
        FReport.Warnings.push_back(at.shown + ": " + why + Where(at));
    }

    static std::string Shown(const json& v) {
        std::string s = v.dump();
        // Long values are cut to 57 characters plus "...", at most 60 in all.
        return s.size() > 60 ? s.substr(0, 57) + "..." : s;
    }

    double Number(const json& v, const TAt& at, double min, double max) const {
        if (!v.is_number()) Refuse(at, Shown(v) + " is not a number");
        const double d = v.get<double>();
        // Both ends of the range are inclusive.
        if (!std::isfinite(d) || d < min || d > max)
            Refuse(at, Shown(v) + " is outside " + Range(min, max));
        return d;
    }
    int Integer(const json& v, const TAt& at, int min, int max) const {
        // A float with no fraction, such as 3.0, counts as whole; 3.5 is refused.
        if (!v.is_number_integer() && !v.is_number_unsigned() &&
            !(v.is_number_float() && std::floor(v.get<double>()) == v.get<double>()))
            Refuse(at, Shown(v) + " is not a whole number");
        const double d = v.get<double>();
        // The range is checked on the double before the cast, so the int conversion stays within
        // range.
        if (d < min || d > max) Refuse(at, Shown(v) + " is outside " + Range(min, max));
        return int(d);
    }
    bool Boolean(const json& v, const TAt& at) const {
        if (!v.is_boolean()) Refuse(at, Shown(v) + " is not true or false");
        return v.get<bool>();
    }
    std::string String(const json& v, const TAt& at) const {
        if (!v.is_string()) Refuse(at, Shown(v) + " is not a text");
        return v.get<std::string>();
    }
    QRgb Color(const json& v, const TAt& at) const {
        const std::string s = v.is_string() ? v.get<std::string>() : std::string();
        // Exactly "#" and six hex digits. A non-string yields an empty text and is refused.
        bool ok = s.size() == 7 && s[0] == '#';
        for (size_t i = 1; ok && i < s.size(); ++i)
            ok = std::isxdigit(static_cast<unsigned char>(s[i]));
        if (!ok) Refuse(at, Shown(v) + " is not a colour \"#RRGGBB\"");
        // Alpha is forced opaque: "#FF8000" gives 0xFFFF8000.
        return 0xFF000000u | QRgb(std::stoul(s.substr(1), nullptr, 16));
    }
    void Object(const json& v, const TAt& at) const {
        if (!v.is_object()) Refuse(at, Shown(v) + " is not an object");
    }
    void Known(const json& v, const TAt& at, std::initializer_list<const char*> keys) const {
        for (auto it = v.begin(); it != v.end(); ++it) {
            bool known = false;
            for (const char* k : keys)
                known = known || it.key() == k;
            // Unknown keys only warn, so the file still loads.
            if (!known) Warn(at.Key(it.key()), "unknown key, ignored");
        }
    }

    static std::string Range(double min, double max) {
        auto text = [](double d) {
            std::ostringstream s;
            s << d;
            return s.str();
        };
        // Default stream formatting, for example "0.1..100".
        return text(min) + ".." + text(max);
    }

private:
    const std::map<std::string, int>& FLines;
    TJobReport& FReport;
};

std::string Trimmed(double d) {
    std::ostringstream s;
    // Same formatting as Range: 2.5 stays 2.5 and 5.0 shows as 5.
    s << d;
    return s.str();
}

TWatermark ReadItem(const TReader& r, const json& v, const TReader::TAt& at,
                    const std::string& folder, TJobReport& report, int index) {
    r.Object(v, at);
    TWatermark w;
    // "type" is required and decides which key list and fields apply.
    if (!v.contains("type")) r.Refuse(at, "\"type\" is missing (\"text\" or \"image\")");
    const std::string type = r.String(v["type"], at.Key("type"));
    // Refuse does not return, so Kind is always text or image past this point.
    if (type == "text")
        w.Kind = wkText;
    else if (type == "image")
        w.Kind = wkImage;
    else
        r.Refuse(at.Key("type"), r.Shown(v["type"]) + " is not \"text\" or \"image\"");

    auto has = [&](const char* k) { return v.contains(k); };
    if (w.Kind == wkText) {
        r.Known(v, at, {"type",   "text",      "font",      "size",   "sizePt",     "bold",
                        "italic", "underline", "strikeout", "color",  "background", "outline",
                        "shadow", "opacity",   "anchor",    "margin", "x",          "y",
                        "start",  "end",       "fadeIn",    "fadeOut"});
        if (has("text")) w.Text = r.String(v["text"], at.Key("text"));
        if (has("font")) {
            w.Font = r.String(v["font"], at.Key("font"));
            // A given but empty font is refused; an absent one leaves the watermark's default.
            if (w.Font.empty()) r.Refuse(at.Key("font"), "the font name is empty");
        }
        if (has("size") && has("sizePt"))
            r.Refuse(at.Key("sizePt"), "\"size\" and \"sizePt\" cannot both be given");
        // "size" is in the program's own unit (0.1..100) and "sizePt" in points (1..1000).
        // SizeInPoints tells which one Size holds.
        if (has("size")) w.Size = r.Number(v["size"], at.Key("size"), 0.1, 100);
        if (has("sizePt")) {
            w.Size = r.Number(v["sizePt"], at.Key("sizePt"), 1, 1000);
            w.SizeInPoints = true;
        }
        const std::pair<const char*, int> styles[] = {{"bold", fsBold},
                                                      {"italic", fsItalic},
                                                      {"underline", fsUnderline},
                                                      {"strikeout", fsStrikeOut}};
        for (const auto& [key, bit] : styles)
            if (has(key) && r.Boolean(v[key], at.Key(key))) w.Style |= bit;
        if (has("color")) w.Color = r.Color(v["color"], at.Key("color"));
        // A null background is treated as absent.
        if (has("background") && !v["background"].is_null())
            w.Background = r.Color(v["background"], at.Key("background"));
        // A non-null outline object sets HasOutline even when it is {}, leaving colour and width
        // at their defaults. The shadow below works the same way.
        if (has("outline") && !v["outline"].is_null()) {
            const TReader::TAt o = at.Key("outline");
            r.Object(v["outline"], o);
            r.Known(v["outline"], o, {"color", "width"});
            w.HasOutline = true;
            if (v["outline"].contains("color"))
                w.OutlineColor = r.Color(v["outline"]["color"], o.Key("color"));
            if (v["outline"].contains("width"))
                w.OutlineWidth = r.Number(v["outline"]["width"], o.Key("width"), 0, 50);
        }
        if (has("shadow") && !v["shadow"].is_null()) {
            const TReader::TAt s = at.Key("shadow");
            r.Object(v["shadow"], s);
            r.Known(v["shadow"], s, {"color", "dx", "dy"});
            w.HasShadow = true;
            if (v["shadow"].contains("color"))
                w.ShadowColor = r.Color(v["shadow"]["color"], s.Key("color"));
            if (v["shadow"].contains("dx"))
                w.ShadowDx = r.Number(v["shadow"]["dx"], s.Key("dx"), -100, 100);
            if (v["shadow"].contains("dy"))
                w.ShadowDy = r.Number(v["shadow"]["dy"], s.Key("dy"), -100, 100);
        }
    } else {
        r.Known(v, at,
                {"type", "file", "width", "widthPx", "opacity", "anchor", "margin", "x", "y",
                 "start", "end", "fadeIn", "fadeOut"});
        if (!has("file")) r.Refuse(at, "\"file\" is missing (the image file)");
        const TReader::TAt f = at.Key("file");
        w.File = r.String(v["file"], f);
        if (w.File.empty()) r.Refuse(f, "the file name is empty");
        std::filesystem::path p(w.File);
        // A relative file is resolved against the job file's folder; absolute paths are kept.
        if (p.is_relative() && !folder.empty())
            w.File = (std::filesystem::path(folder) / p).string();
        std::error_code ec;
        // A missing image is not refused: it goes into MissingImages with the item's index, and
        // reading continues. The error_code keeps the filesystem check from throwing.
        if (!std::filesystem::is_regular_file(w.File, ec))
            report.MissingImages.emplace_back(index, f.shown + ": the image file \"" + w.File +
                                                         "\" does not exist" + r.Where(f));
        if (has("width") && has("widthPx"))
            r.Refuse(at.Key("widthPx"), "\"width\" and \"widthPx\" cannot both be given");
        // "width" is a percent of the visible width (0.1..1000); "widthPx" is in pixels. The two
        // are exclusive.
        if (has("width")) w.WidthPercent = r.Number(v["width"], at.Key("width"), 0.1, 1000);
        if (has("widthPx"))
            w.WidthPx = r.Integer(v["widthPx"], at.Key("widthPx"), 1, kMaxSideForFile);
    }
    // Opacity is a whole number from 0 (invisible) to 255.
    if (has("opacity")) w.Opacity = r.Integer(v["opacity"], at.Key("opacity"), 0, 255);
    if (has("anchor") && !v["anchor"].is_null()) {
        const TReader::TAt a = at.Key("anchor");
        const std::string name = r.String(v["anchor"], a);
        if (!AnchorFromName(name, w.Anchor))
            r.Refuse(a, r.Shown(v["anchor"]) + " is not an anchor");
    }
    if (has("margin")) {
        const TReader::TAt m = at.Key("margin");
        const json& mv = v["margin"];
        // The margin must be a two-element array, each value from -100 to 100.
        if (!mv.is_array() || mv.size() != 2) r.Refuse(m, r.Shown(mv) + " is not a pair [x%, y%]");
        w.MarginX = r.Number(mv[0], m.Index(0), -100, 100);
        w.MarginY = r.Number(mv[1], m.Index(1), -100, 100);
    }
    // An anchored item is placed by its margins, a free one by x and y: the other pair is
    // checked but not kept.
    constexpr double kFar = 1e6;
    if (has("x")) w.X = r.Number(v["x"], at.Key("x"), -kFar, kFar);
    if (has("y")) w.Y = r.Number(v["y"], at.Key("y"), -kFar, kFar);
    if (w.Anchor != TAnchor::None)
        w.X = w.Y = 0;
    else
        w.MarginX = w.MarginY = 0;
    constexpr double kLong = 1e7;  // seconds: far beyond any video
    // "start" is read before "end" because the end is checked against it.
    if (has("start")) w.StartUs = TenthsToUs(r.Number(v["start"], at.Key("start"), 0, kLong));
    if (has("end") && !v["end"].is_null()) {
        w.EndUs = TenthsToUs(r.Number(v["end"], at.Key("end"), 0, kLong));
        // The end must be strictly after the start. The message shows the start in seconds, so
        // StartUs 2,500,000 shows as "2.5".
        if (w.EndUs <= w.StartUs)
            r.Refuse(at.Key("end"), r.Shown(v["end"]) + " is not after the start (" +
                                        Trimmed(double(w.StartUs) / 1e6) + ")");
    }
    if (has("fadeIn")) w.FadeInUs = TenthsToUs(r.Number(v["fadeIn"], at.Key("fadeIn"), 0, kLong));
    if (has("fadeOut"))
        w.FadeOutUs = TenthsToUs(r.Number(v["fadeOut"], at.Key("fadeOut"), 0, kLong));
    return w;
}

}  // namespace

bool ParseJobText(const std::string& text, const std::string& folder, TJobFile& job,
                  std::string& error, TJobReport& report, const TJobNameChecks& checks) {
    error.clear();
    // The report is reset on every call, so it holds only this text's findings.
    report = TJobReport{};
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        // The library's text: "parse error at line 3, column 7: syntax error while parsing ..."
        std::string what = e.what();
        // Drops the library's bracketed exception id up to "] ", keeping the position and reason.
        const size_t colon = what.find("] ");
        error = "not a JSON file: " + (colon == std::string::npos ? what : what.substr(colon + 2));
        return false;
    }
    // Second pass over text already known to parse; it only records lines.
    size_t read = 0;
    TLineRecorder recorder(text, read);
    const TCountingIterator first{text.data(), text.data(), &read};
    const TCountingIterator last{text.data() + text.size(), text.data(), nullptr};
    json::sax_parse(first, last, &recorder);

    TReader r(recorder.Lines, report);
    const TReader::TAt root{"", ""};
    TJobFile result;
    try {
        // Parsing continues only while no refusal has been thrown. The first refusal ends the read
        // with its message.
        if (!doc.is_object()) r.Refuse(root, "the file holds " + r.Shown(doc) + ", not an object");
        r.Known(doc, root, {"velloran", "items", "output"});
        // A missing version only warns and is read as version 1.
        if (!doc.contains("velloran")) {
            report.Warnings.push_back("velloran: missing; the file is read as version 1");
        } else {
            const int version = r.Integer(doc["velloran"], root.Key("velloran"), 1, 1 << 30);
            // Older versions are accepted; only a newer one is refused.
            if (version > kJobFileVersion)
                r.Refuse(root.Key("velloran"), "version " + std::to_string(version) +
                                                   " is newer than this program reads (" +
                                                   std::to_string(kJobFileVersion) + ")");
        }
        if (!doc.contains("items")) r.Refuse(root, "\"items\" is missing");
        const TReader::TAt items = root.Key("items");
        if (!doc["items"].is_array()) r.Refuse(items, r.Shown(doc["items"]) + " is not a list");
        // Items are read in order, and any refused item fails the whole read.
        for (size_t i = 0; i < doc["items"].size(); ++i)
            result.Items.push_back(
                ReadItem(r, doc["items"][i], items.Index(i), folder, report, int(i)));
        if (doc.contains("output") && !doc["output"].is_null()) {
            const TReader::TAt o = root.Key("output");
            const json& ov = doc["output"];
            r.Object(ov, o);
            r.Known(ov, o, {"format", "size", "fit"});
            TJobOutput out;
            if (ov.contains("format")) {
                out.Format = r.String(ov["format"], o.Key("format"));
                // The checks are optional callbacks. A non-empty text they return refuses the
                // value with that text.
                if (checks.Format)
                    if (const std::string why = checks.Format(out.Format); !why.empty())
                        r.Refuse(o.Key("format"), why);
            }
            if (ov.contains("size")) {
                out.Size = r.String(ov["size"], o.Key("size"));
                // The size is checked after the format because it is valid only with the format it
                // belongs to.
                if (out.Format.empty())
                    r.Refuse(o.Key("size"), "a size needs the \"format\" it belongs to");
                if (checks.Size)
                    if (const std::string why = checks.Size(out.Format, out.Size); !why.empty())
                        r.Refuse(o.Key("size"), why);
            }
            if (ov.contains("fit")) {
                TFrameFit fit;
                const std::string name = r.String(ov["fit"], o.Key("fit"));
                if (!FrameFitFromName(name, fit))
                    r.Refuse(o.Key("fit"),
                             r.Shown(ov["fit"]) + " is not \"fit\", \"fill\" or \"stretch\"");
                out.Fit = fit;
            }
            // Output is set only when "output" is present and not null.
            result.Output = out;
        }
    } catch (const TRefusal& refusal) {
        error = refusal.text;
        return false;
    } catch (const json::exception& e) {
        error = e.what();
        return false;
    }
    // The job is replaced only on success; on any failure the caller's job stays as it was.
    job = std::move(result);
    return true;
}

bool ReadJobFile(const std::string& path, TJobFile& job, std::string& error, TJobReport& report,
                 const TJobNameChecks& checks) {
    // Binary mode keeps every character, so line counts match the file as written.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "Cannot open \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        error = "Cannot read \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    // For a bare file name the parent is empty, so "." is used and relative images resolve against
    // the working directory.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (!ParseJobText(text.str(), folder.empty() ? "." : folder, job, error, report, checks)) {
        // Parse errors are prefixed with the file's path.
        error = "\"" + path + "\": " + error;
        return false;
    }
    return true;
}

namespace {

std::string ColorText(QRgb c) {
    // Room for "#", six hex digits and the terminating null. Alpha is not written.
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", qRed(c), qGreen(c), qBlue(c));
    return text;
}

double Seconds(int64_t us) {
    // Integer division by kTenthUs drops any remainder before the division by 10 gives seconds.
    return double(us / kTenthUs) / 10.0;
}

// Numbers as people write them: 5 rather than 5.0, 2.5 as it is.
json Num(double d) {
    // Whole values below 1e15 are written as integers, within the exact range of both double and
    // int64.
    if (std::floor(d) == d && std::fabs(d) < 1e15) return json(int64_t(d));
    return json(d);
}

std::string RelativeTo(const std::string& file, const std::string& folder) {
    namespace fs = std::filesystem;
    if (folder.empty()) return file;
    std::error_code ec;
    // Both paths are made absolute and canonical as far as they exist, so "." parts and symbolic
    // links do not prevent a match.
    const fs::path f = fs::weakly_canonical(fs::absolute(file, ec), ec);
    const fs::path d = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    const fs::path rel = f.lexically_relative(d);
    // A file outside the folder (the relative path starts with "..") or with no relative form
    // keeps its path as given. /home/a/v/logo.png against /home/a/v gives "logo.png".
    if (rel.empty() || *rel.begin() == "..") return file;
    return rel.string();
}

}  // namespace

std::string JobText(const TJobFile& job, const std::string& folder) {
    json doc = json::object();
    // Always written as the current version, whatever version was read.
    doc["velloran"] = kJobFileVersion;
    json items = json::array();
    for (const TWatermark& w : job.Items) {
        json v = json::object();
        // Text items write every field, with null for an absent background, outline or shadow, so
        // the file shows all keys. ReadItem treats null as absent.
        if (w.Kind == wkText) {
            v["type"] = "text";
            v["text"] = w.Text;
            v["font"] = w.Font;
            v[w.SizeInPoints ? "sizePt" : "size"] = Num(w.Size);
            v["bold"] = bool(w.Style & fsBold);
            v["italic"] = bool(w.Style & fsItalic);
            v["underline"] = bool(w.Style & fsUnderline);
            v["strikeout"] = bool(w.Style & fsStrikeOut);
            v["color"] = ColorText(w.Color);
            v["background"] = w.Background ? json(ColorText(*w.Background)) : json(nullptr);
            v["outline"] = w.HasOutline ? json{{"color", ColorText(w.OutlineColor)},
                                               {"width", Num(w.OutlineWidth)}}
                                        : json(nullptr);
            v["shadow"] = w.HasShadow ? json{{"color", ColorText(w.ShadowColor)},
                                             {"dx", Num(w.ShadowDx)},
                                             {"dy", Num(w.ShadowDy)}}
                                      : json(nullptr);
        } else {
            v["type"] = "image";
            // Made relative to the folder the file is written to, so ReadJobFile resolves it back
            // against that same folder.
            v["file"] = RelativeTo(w.File, folder);
            if (w.WidthPercent) v["width"] = Num(*w.WidthPercent);
            if (w.WidthPx) v["widthPx"] = *w.WidthPx;
        }
        v["opacity"] = w.Opacity;
        // An anchored item writes its anchor and margin; a free one writes "none" with x and y,
        // matching what ReadItem keeps.
        if (w.Anchor != TAnchor::None) {
            v["anchor"] = AnchorName(w.Anchor);
            v["margin"] = json::array({Num(w.MarginX), Num(w.MarginY)});
        } else {
            v["anchor"] = "none";
            v["x"] = Num(w.X);
            v["y"] = Num(w.Y);
        }
        v["start"] = Num(Seconds(w.StartUs));
        // The end is written only when EndUs is 0 or more.
        if (w.EndUs >= 0) v["end"] = Num(Seconds(w.EndUs));
        v["fadeIn"] = Num(Seconds(w.FadeInUs));
        v["fadeOut"] = Num(Seconds(w.FadeOutUs));
        items.push_back(std::move(v));
    }
    doc["items"] = std::move(items);
    if (job.Output) {
        json o = json::object();
        if (!job.Output->Format.empty()) o["format"] = job.Output->Format;
        if (!job.Output->Size.empty()) o["size"] = job.Output->Size;
        if (job.Output->Fit) o["fit"] = FrameFitName(*job.Output->Fit);
        doc["output"] = std::move(o);
    }
    // Two-space indentation and a final newline.
    return doc.dump(2) + "\n";
}

bool WriteJobFile(const std::string& path, const TJobFile& job, std::string& error) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    // A bare file name is written in the working directory.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string text = JobText(job, folder.string());
    // The temporary file sits in the target's folder, so the rename below stays on one file
    // system. mkstemp replaces the XXXXXX with a unique suffix.
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = "Cannot write \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    // Loops over partial writes and retries after EINTR. A write of 0 bytes counts as failure.
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    // errno is saved before umask, fchmod and close can change it.
    const int saved = errno;
    // Readable as other files the user makes (mkstemp's file is private).
    const mode_t mask = umask(0);
    umask(mask);
    // 0666 minus the umask: with 022 the file becomes 0644.
    fchmod(fd, 0666 & ~mask);
    // The data reaches the disk before the rename makes the target name point to it.
    ok = ok && fsync(fd) == 0;
    // Close runs even after a failed write, so the descriptor is always released.
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        // A failed write reports the saved error; a failed rename reports the rename's own.
        error = "Cannot write \"" + path + "\": " + std::strerror(ok ? errno : saved);
        // On any failure the temporary file is removed and the target is left as it was.
        unlink(temp.c_str());
        return false;
    }
    return true;
}
