#include "src/filters/FilterChain.h"

#include "src/core/FFLoad.h"
#include "src/core/FFOwners.h"
#include "src/filters/FilterSupport.h"

#include "platform/SysUtils.h"

using filters_detail::TrimView;

namespace {

// One filter of the chain text, as the library's parser would cut it: filters are separated by
// "," (";" between chains) outside quotes ('...') and backslash escapes.
struct TToken {
    size_t begin = 0, end = 0;  // the filter's text in the chain, without its separator
    char separator_before = 0;  // 0 for the first
    char separator_after = 0;   // 0 for the last
};

std::vector<TToken> Tokens(std::string_view chain) {
    std::vector<TToken> tokens;
    TToken t;
    bool quoted = false;
    for (size_t i = 0; i < chain.size(); ++i) {
        const char c = chain[i];
        if (quoted) {
            quoted = c != '\'';
        } else if (c == '\\') {
            ++i;
        } else if (c == '\'') {
            quoted = true;
        } else if (c == ',' || c == ';') {
            t.end = i;
            t.separator_after = c;
            tokens.push_back(t);
            t = TToken{i + 1, 0, c, 0};
        }
    }
    t.end = chain.size();
    tokens.push_back(t);
    return tokens;
}

// The parts of one filter's text: link labels before it, its name (without an "@instance"
// suffix), its raw argument text and whether labels follow it.
struct TFilterText {
    bool labels = false;
    std::string name;
    std::string_view args;
    bool has_args = false;
};

TFilterText Describe(std::string_view text) {
    TFilterText d;
    text = TrimView(text);
    if (!text.empty() && text.front() == '[') d.labels = true;
    while (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        text =
            close == std::string_view::npos ? std::string_view() : TrimView(text.substr(close + 1));
    }
    const size_t name_end = text.find_first_of("=[ \t\r\n");
    std::string_view name = text.substr(0, name_end);
    name = name.substr(0, name.find('@'));
    d.name = std::string(name);
    if (name_end == std::string_view::npos) return d;
    std::string_view rest = TrimView(text.substr(name_end));
    if (!rest.empty() && rest.front() == '=') {
        d.has_args = true;
        rest.remove_prefix(1);
        // Output labels follow the arguments after an unquoted, unescaped "[".
        bool quoted = false;
        size_t i = 0;
        for (; i < rest.size(); ++i) {
            const char c = rest[i];
            if (quoted)
                quoted = c != '\'';
            else if (c == '\\')
                ++i;
            else if (c == '\'')
                quoted = true;
            else if (c == '[')
                break;
        }
        d.args = rest.substr(0, std::min(i, rest.size()));
        rest = rest.substr(std::min(i, rest.size()));
    }
    if (!rest.empty() && rest.front() == '[') d.labels = true;
    return d;
}

// Argument text as the library's parser hands it to a filter: quotes removed, escapes
// resolved, unprotected white space at both ends dropped.
std::string Unescape(std::string_view raw) {
    std::string out;
    size_t keep = 0;  // length of `out` up to its last protected character
    raw = TrimView(raw);
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
            out += raw[++i];
            keep = out.size();
        } else if (c == '\'') {
            for (++i; i < raw.size() && raw[i] != '\''; ++i)
                out += raw[i];
            keep = out.size();
        } else {
            out += c;
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') keep = out.size();
        }
    }
    out.resize(keep);
    return out;
}

AVFilterContext* MakeSink(AVFilterGraph* g, std::span<const AVPixelFormat> formats, int& r) {
    AVFilterContext* sink =
        ff::avfilter_graph_alloc_filter(g, ff::avfilter_get_by_name("buffersink"), "out");
    if (!sink) {
        r = AVERROR(ENOMEM);
        return nullptr;
    }
    r = ff::av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(formats.data()),
                           int(formats.size_bytes()), AV_OPT_SEARCH_CHILDREN);
    if (r >= 0) r = ff::avfilter_init_str(sink, nullptr);
    return r < 0 ? nullptr : sink;
}

// Joins `from` to `to` through the library chain `text` (nothing: a direct link).
int Connect(AVFilterGraph* g, AVFilterContext* from, AVFilterContext* to, const std::string& text) {
    if (TrimView(text).empty()) return ff::avfilter_link(from, 0, to, 0);
    TFilterInOutPtr outputs(ff::avfilter_inout_alloc());
    TFilterInOutPtr inputs(ff::avfilter_inout_alloc());
    if (!outputs || !inputs) return AVERROR(ENOMEM);
    outputs->name = ff::av_strdup("in");
    outputs->filter_ctx = from;
    outputs->pad_idx = 0;
    inputs->name = ff::av_strdup("out");
    inputs->filter_ctx = to;
    inputs->pad_idx = 0;
    if (!outputs->name || !inputs->name) return AVERROR(ENOMEM);
    // The parser takes both lists and hands back what it left unlinked.
    AVFilterInOut* in_list = inputs.release();
    AVFilterInOut* out_list = outputs.release();
    const int r = ff::avfilter_graph_parse_ptr(g, text.c_str(), &in_list, &out_list, nullptr);
    inputs.reset(in_list);
    outputs.reset(out_list);
    return r;
}

TFilterLinkProps SinkProps(AVFilterContext* sink) {
    TFilterLinkProps p;
    p.width = ff::av_buffersink_get_w(sink);
    p.height = ff::av_buffersink_get_h(sink);
    p.format = AVPixelFormat(ff::av_buffersink_get_format(sink));
    p.sample_aspect_ratio = ff::av_buffersink_get_sample_aspect_ratio(sink);
    p.time_base = ff::av_buffersink_get_time_base(sink);
    p.frame_rate = ff::av_buffersink_get_frame_rate(sink);
    return p;
}

const char* FormatName(int format) {
    const char* name = ff::av_get_pix_fmt_name(AVPixelFormat(format));
    return name ? name : "none";
}

}  // namespace

// One program filter with the library part after it: frames leave `before` (the sink of the
// previous graph), pass `filter` and enter `source`, the start of `graph`.
struct TSplicedChain::TStage {
    const TFilterDef* def = nullptr;
    std::unique_ptr<TProgramFilter> filter;
    std::string library_after;  // library chain text after the filter
    TFilterLinkProps in;
    AVFilterContext* before = nullptr;
    TFilterGraphPtr graph;
    AVFilterContext* source = nullptr;
    bool ended = false;  // the end of the stream has been passed on
};

TSplicedChain::TSplicedChain() = default;
TSplicedChain::~TSplicedChain() = default;

bool TSplicedChain::NamesProgramFilter(std::string_view chain) {
    for (const TToken& t : Tokens(chain)) {
        const TFilterText d = Describe(chain.substr(t.begin, t.end - t.begin));
        if (!d.name.empty() && FindProgramFilter(d.name)) return true;
    }
    return false;
}

std::vector<std::string> TSplicedChain::ProgramFilterNames() const {
    std::vector<std::string> names;
    for (const auto& s : stages_)
        names.push_back(s->def->name);
    return names;
}

int TSplicedChain::Build(AVFilterGraph* graph, AVFilterContext* last, const std::string& chain,
                         std::span<const AVPixelFormat> out_formats, std::string& error) {
    error.clear();
    // Cut the text: the library part before the first program filter, then each program
    // filter (made now, so that an argument error fails before any graph work) with the
    // library part after it.
    std::string head;
    std::string* library = &head;
    size_t library_begin = 0;
    const std::vector<TToken> tokens = Tokens(chain);
    for (const TToken& t : tokens) {
        const TFilterText d = Describe(std::string_view(chain).substr(t.begin, t.end - t.begin));
        const TFilterDef* def = d.name.empty() ? nullptr : FindProgramFilter(d.name);
        if (!def) continue;
        if (d.labels) {
            error = Format("The filter \"%s\" cannot take link labels", d.name);
            return AVERROR(EINVAL);
        }
        if (t.separator_before == ';' || t.separator_after == ';') {
            error = Format("The filter \"%s\" must be joined to its neighbours by \",\"", d.name);
            return AVERROR(EINVAL);
        }
        if (!def->create) {
            error = Format("The filter \"%s\" is not available", d.name);
            return AVERROR_FILTER_NOT_FOUND;
        }
        *library = chain.substr(library_begin, t.begin - library_begin);
        if (!library->empty() && library->back() == ',') library->pop_back();
        auto stage = std::make_unique<TStage>();
        stage->def = def;
        stage->filter = def->create(d.has_args ? Unescape(d.args) : std::string(), error);
        if (!stage->filter) {
            if (error.empty()) error = Format("Cannot set up the filter \"%s\"", d.name);
            return AVERROR(EINVAL);
        }
        library_begin = t.separator_after ? t.end + 1 : t.end;
        stages_.push_back(std::move(stage));
        library = &stages_.back()->library_after;
    }
    *library = chain.substr(std::min(library_begin, chain.size()));
    if (stages_.empty()) {
        error = "The chain names no program filter";
        return AVERROR(EINVAL);
    }

    work_.reset(ff::av_frame_alloc());
    if (!work_) return AVERROR(ENOMEM);

    // The caller's graph up to the first program filter.
    int r = 0;
    AVFilterContext* sink = MakeSink(graph, stages_.front()->def->pix_fmts, r);
    if (!sink) return r;
    if ((r = Connect(graph, last, sink, head)) < 0) return r;
    if ((r = ff::avfilter_graph_config(graph, nullptr)) < 0) return r;

    for (size_t i = 0; i < stages_.size(); ++i) {
        TStage& s = *stages_[i];
        s.before = sink;
        s.in = SinkProps(sink);
        TFilterLinkProps out;
        if ((r = s.filter->ConfigureOutput(s.in, out)) < 0) {
            error = Format("The filter \"%s\" cannot take %dx%d %s pictures", s.def->name,
                           s.in.width, s.in.height, FormatName(s.in.format));
            return r;
        }
        s.graph.reset(ff::avfilter_graph_alloc());
        AVFilterGraph* g = s.graph.get();
        if (!g) return AVERROR(ENOMEM);
        // Converters the library inserts scale as the caller's would.
        if (graph->scale_sws_opts && !(g->scale_sws_opts = ff::av_strdup(graph->scale_sws_opts)))
            return AVERROR(ENOMEM);
        const std::string args =
            CFormat("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d:"
                    "frame_rate=%d/%d",
                    out.width, out.height, int(out.format), out.time_base.num, out.time_base.den,
                    out.sample_aspect_ratio.num,
                    out.sample_aspect_ratio.den > 0 ? out.sample_aspect_ratio.den : 1,
                    out.frame_rate.num, out.frame_rate.den > 0 ? out.frame_rate.den : 1);
        r = ff::avfilter_graph_create_filter(&s.source, ff::avfilter_get_by_name("buffer"), "src",
                                             args.c_str(), nullptr, g);
        if (r < 0) return r;
        const bool final = i + 1 == stages_.size();
        sink = MakeSink(g, final ? out_formats : stages_[i + 1]->def->pix_fmts, r);
        if (!sink) return r;
        if ((r = Connect(g, s.source, sink, s.library_after)) < 0) return r;
        if ((r = ff::avfilter_graph_config(g, nullptr)) < 0) return r;
    }
    sink_ = sink;
    return 0;
}

int TSplicedChain::Pump(std::string& error) {
    AVFrame* work = work_.get();
    for (const auto& sp : stages_) {
        TStage& s = *sp;
        for (;;) {
            int r = ff::av_buffersink_get_frame(s.before, work);
            if (r == AVERROR(EAGAIN)) break;
            if (r == AVERROR_EOF) {
                if (!s.ended) {
                    s.ended = true;
                    if ((r = ff::av_buffersrc_add_frame_flags(s.source, nullptr, 0)) < 0) return r;
                }
                break;
            }
            if (r < 0) return r;
            // Filters read as much as they were configured for: a picture of another size
            // or format never reaches them.
            if (work->width != s.in.width || work->height != s.in.height ||
                work->format != s.in.format) {
                error = Format("The filter \"%s\" was set up for %dx%d %s pictures and got "
                               "%dx%d %s",
                               s.def->name, s.in.width, s.in.height, FormatName(s.in.format),
                               work->width, work->height, FormatName(work->format));
                ff::av_frame_unref(work);
                return AVERROR(EINVAL);
            }
            r = s.filter->FilterFrame(work);
            if (r >= 0) r = ff::av_buffersrc_add_frame_flags(s.source, work, 0);
            if (r < 0) {
                ff::av_frame_unref(work);
                return r;
            }
        }
    }
    return 0;
}
