// "nativeeq" (brightness and contrast on the luma plane) and "nativehue" (hue and saturation
// on the chroma planes). Both take two values in -100..100, each either given in the argument
// text or read from a host's TFilterValue slot at every picture.
#include "src/filters/FilterSupport.h"
#include "src/filters/FilterValues.h"
#include "src/filters/ProgramFilters.h"

#include "src/core/FFLoad.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace filters_detail;

namespace {

struct TValueNames {
    const char* first;   // "brightness" / "hue"
    const char* second;  // "contrast" / "saturation"
};

// The two values of one instance: its own, or a host's slot in place of either.
class TValuePair {
public:
    TValuePair(const TFilterLog& log, TValueNames names) : log_(log), names_(names) {}

    // Parses the argument text; false (with the line logged and `error` set) when a part is
    // not an integer or a handle is not live.
    bool Setup(const std::string& args, std::string& error) {
        std::string_view rest = args;
        int value = 0;
        std::string why;
        for (int i = 0; i < 2; ++i) {
            const std::string_view part = TrimView(TakePart(rest));
            if (part.empty()) continue;
            if (!ParseInt(part, value, why)) return Fail(why, error);
            own_[i] = value;
        }
        for (int i = 0; i < 2; ++i) {
            // The last handle is the whole remaining text, so a fifth part fails to parse.
            const std::string_view part = TrimView(i == 0 ? TakePart(rest) : rest);
            if (part.empty()) continue;
            if (!ParseInt(part, value, why)) return Fail(why, error);
            if (value == 0) continue;  // 0: the filter's own value
            slot_[i] = FindFilterValue(value);
            if (!slot_[i])
                return Fail("'" + std::to_string(value) + "' is not a live value handle", error);
        }
        int v[2];
        Current(v);
        last_[0] = v[0];
        last_[1] = v[1];
        LogValues(v);
        active_ = v[0] != 0 || v[1] != 0 || slot_[0] || slot_[1];
        return true;
    }

    // The values now, clamped (and the clamped value written back) with their lines; a change
    // since the last picture is logged at debug level.
    void Update(int v[2]) {
        Current(v);
        if (v[0] != last_[0] || v[1] != last_[1]) {
            LogValues(v);
            last_[0] = v[0];
            last_[1] = v[1];
        }
    }

    // False when set up with both values 0 and no slot: such an instance never processes.
    bool Active() const { return active_; }

private:
    bool Fail(const std::string& why, std::string& error) {
        error = "failed to parsing parameters: " + why;
        log_.Log(AV_LOG_ERROR, "failed to parsing parameters: %s\n", why.c_str());
        return false;
    }

    void Current(int v[2]) {
        for (int i = 0; i < 2; ++i) {
            const int read = slot_[i] ? slot_[i]->load(std::memory_order_relaxed) : own_[i];
            const int clamped = std::clamp(read, -100, 100);
            if (clamped != read) {
                log_.Log(AV_LOG_ERROR, "Invalid %s value %d, force to %d\n",
                         i == 0 ? names_.first : names_.second, read, clamped);
                // A value the host has changed meanwhile is the host's newer one: keep it.
                int expected = read;
                if (slot_[i])
                    slot_[i]->compare_exchange_strong(expected, clamped);
                else
                    own_[i] = clamped;
            }
            v[i] = clamped;
        }
    }

    void LogValues(const int v[2]) const {
        log_.Log(AV_LOG_DEBUG, "%s:%d, %s:%d\n", names_.first, v[0], names_.second, v[1]);
    }

    const TFilterLog& log_;
    TValueNames names_;
    int own_[2] = {0, 0};
    std::shared_ptr<std::atomic<int>> slot_[2];
    int last_[2] = {0, 0};
    bool active_ = false;
};

// A filter driven by a pair of values: a picture passes untouched (and uncopied) while both are
// 0; otherwise it is made writable and changed in place by `Apply`.
class TValuePairFilter : public TProgramFilter {
public:
    TValuePairFilter(const AVClass* cls, TValueNames names) : log_(cls), values_(log_, names) {}

    bool Setup(const std::string& args, std::string& error) { return values_.Setup(args, error); }

    int FilterFrame(AVFrame* frame) final {
        int v[2];
        values_.Update(v);
        if (!values_.Active() || (v[0] == 0 && v[1] == 0)) return 0;
        if (const int r = ff::av_frame_make_writable(frame); r < 0) return r;
        Apply(frame, v[0], v[1]);
        return 0;
    }

protected:
    virtual void Apply(AVFrame* frame, int first, int second) = 0;

private:
    TFilterLog log_;
    TValuePair values_;
};

// ---- nativeeq -------------------------------------------------------------------------------

const AVClass NativeEqClass = MakeFilterClass("nativeeq");

class TNativeEq final : public TValuePairFilter {
public:
    TNativeEq() : TValuePairFilter(&NativeEqClass, {"brightness", "contrast"}) {}

    int ConfigureOutput(const TFilterLinkProps& in, TFilterLinkProps& out) override {
        out = in;
        return 0;
    }

private:
    void Apply(AVFrame* frame, int brightness, int contrast) override {
        const int k = (contrast + 100) * 65536 / 100;
        const int b = (brightness + 100) * 511 / 200 - 128 - int(unsigned(k) >> 9);
        // Y * K / 65536 = Y * (K >> 16) + ((Y * (K & 0xFFFF)) >> 16) exactly, and every term
        // of that fits 16 bits (the sum lies in -384..1147): sixteen samples at a time.
        const int k_high = k >> 16, k_low = k & 0xFFFF;
        uint8_t map[256];
        for (int y = 0; y < 256; ++y)
            map[y] = uint8_t(std::clamp(y * k_high + ((y * k_low) >> 16) + b, 0, 255));
        for (int row = 0; row < frame->height; ++row) {
            uint8_t* p = frame->data[0] + ptrdiff_t(row) * frame->linesize[0];
            int x = 0;
#if defined(__SSE2__)
            const __m128i zero = _mm_setzero_si128();
            const __m128i high = _mm_set1_epi16(int16_t(k_high));
            const __m128i low = _mm_set1_epi16(int16_t(uint16_t(k_low)));
            const __m128i add = _mm_set1_epi16(int16_t(b));
            for (; x + 16 <= frame->width; x += 16) {
                const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
                __m128i lo = _mm_unpacklo_epi8(in, zero), hi = _mm_unpackhi_epi8(in, zero);
                lo = _mm_add_epi16(
                    _mm_add_epi16(_mm_mullo_epi16(lo, high), _mm_mulhi_epu16(lo, low)), add);
                hi = _mm_add_epi16(
                    _mm_add_epi16(_mm_mullo_epi16(hi, high), _mm_mulhi_epu16(hi, low)), add);
                // Saturating to 0..255 is the clamp.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p + x), _mm_packus_epi16(lo, hi));
            }
#endif
            for (; x < frame->width; ++x)
                p[x] = map[p[x]];
        }
    }
};

// ---- nativehue ------------------------------------------------------------------------------

const AVClass NativeHueClass = MakeFilterClass("nativehue");

class TNativeHue final : public TValuePairFilter {
public:
    TNativeHue() : TValuePairFilter(&NativeHueClass, {"hue", "saturation"}) {}

    int ConfigureOutput(const TFilterLinkProps& in, TFilterLinkProps& out) override {
        const AVPixFmtDescriptor* d = ff::av_pix_fmt_desc_get(in.format);
        if (!d) return AVERROR(EINVAL);
        hshift_ = d->log2_chroma_w;
        vshift_ = d->log2_chroma_h;
        out = in;
        return 0;
    }

private:
    void Apply(AVFrame* frame, int hue, int saturation) override {
        const double angle = hue * std::numbers::pi / 100;
        const int f = saturation + 100;
        const int s = int(std::floor(std::sin(angle) * 65536 * f / 100 + 0.5));
        const int c = int(std::floor(f * std::cos(angle) * 65536 / 100 + 0.5));
        // Rounded up: the last row and column of an odd-sized picture have chroma too.
        const int rows = -((-frame->height) >> vshift_);
        const int cols = -((-frame->width) >> hshift_);
        for (int row = 0; row < rows; ++row) {
            uint8_t* pu = frame->data[1] + ptrdiff_t(row) * frame->linesize[1];
            uint8_t* pv = frame->data[2] + ptrdiff_t(row) * frame->linesize[2];
            for (int x = 0; x < cols; ++x) {
                const int u = pu[x] - 128;
                const int w = pv[x] - 128;
                pu[x] = uint8_t(std::clamp((c * u - s * w + 0x808000) >> 16, 0, 255));
                pv[x] = uint8_t(std::clamp((s * u + c * w + 0x808000) >> 16, 0, 255));
            }
        }
    }

    int hshift_ = 0;
    int vshift_ = 0;
};

template <class Filter>
std::unique_ptr<TProgramFilter> Make(const std::string& args, std::string& error) {
    auto filter = std::make_unique<Filter>();
    if (!filter->Setup(args, error)) return nullptr;
    return filter;
}

}  // namespace

TFilterDef NativeEqFilterDef() {
    return {"nativeeq", "Software video equalizer(brightness and contrast)", PlanarYuv8Formats(),
            Make<TNativeEq>};
}

TFilterDef NativeHueFilterDef() {
    return {"nativehue", "Software video equalizer(hue and saturation)", PlanarYuv8Formats(),
            Make<TNativeHue>};
}

void RegisterNativeEq() {
    register_filter_once(NativeEqFilterDef());
}

void RegisterNativeHue() {
    register_filter_once(NativeHueFilterDef());
}
