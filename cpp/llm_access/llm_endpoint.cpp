#include "llm_endpoint.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qv/exit_barrier.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"

namespace llm {

namespace {

// Text travels through UTF-8 with surrogates passed through, so that any str
// (a lone surrogate included) comes back unchanged.
std::string utf8(py::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error(std::string("expected str, not ") + Py_TYPE(text.ptr())->tp_name);
    auto bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return {PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

py::str from_utf8(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// The bytes of a bytes object, or the text of a str, as they are (a method's
// answer is checked before it is read).
std::string bytes_or_text(py::handle value) {
    if (PyBytes_Check(value.ptr()))
        return {PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()))};
    return utf8(value);
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alnum(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where the user-info of `url` sits ("user:secret@", the "@" included): the
// part of the authority up to its last "@". The authority follows a leading
// "<scheme>://" when there is one, and ends at the first "/", "?" or "#".
// A leading "<scheme>:/" that lacks a slash counts as "<scheme>://": the
// grammar makes a path of what follows, but it was typed as an authority,
// and a password in it is a password all the same.
struct Span {
    std::size_t start = 0, length = 0;
    std::size_t at = 1;  // the bytes of the at sign that ends it
};

std::size_t authority_start(std::string_view url) {
    const auto slash = url.find_first_of("/?#");
    if (slash == std::string_view::npos || slash == 0 || url[slash] != '/' || url[slash - 1] != ':') return 0;
    return url.compare(slash, 2, "//") == 0 ? slash + 2 : slash + 1;
}

std::size_t authority_end(std::string_view url, std::size_t start) {
    const auto end = url.find_first_of("/?#", start);
    return end == std::string_view::npos ? url.size() : end;
}

Span userinfo(std::string_view url) {
    const std::size_t start = authority_start(url);
    const auto at = url.substr(start, authority_end(url, start) - start).rfind('@');
    if (at == std::string_view::npos) return {};
    return {start, at + 1};
}

// What stands before the ":/" that opens an authority is taken for a scheme
// by `userinfo`, however it is spelt ("htp:/" was typed for one too). When it holds
// an "@", which no scheme does (RFC 3986), it reads as well as user-info and
// a host before an empty port ("alice:secret@127.0.0.1:/v1"), as the egress
// policy and the ollama package read it: its part up to its last "@" is
// user-info too. The user-info of either reading is kept out of sight.
Span userinfo_before_port(std::string_view url) {
    const std::size_t start = authority_start(url);
    const auto at = url.substr(0, start).rfind('@');
    if (start == 0 || at == std::string_view::npos) return {};
    return {0, at + 1};
}

// The bytes of the at sign that starts at `i`, or 0: "@", or one of the two
// characters that NFKC normalization turns into one (U+FE6B SMALL
// COMMERCIAL AT, U+FF20 FULLWIDTH COMMERCIAL AT), as an input method types
// it; the URL splitter and IDNA read them as "@".
std::size_t at_sign(std::string_view text, std::size_t i) {
    if (text[i] == '@') return 1;
    if (text.compare(i, 3, "\xEF\xBC\xA0") == 0 || text.compare(i, 3, "\xEF\xB9\xAB") == 0) return 3;
    return 0;
}

// An address typed amiss holds user-info where the grammar reads something
// else: a scheme pasted twice or a colon left out ("http//u:p@host") makes
// it a path, and a password with an unencoded "/", "?" or "#" makes its
// first part a port ("http://u:2024/secret@host"), which no reading of the
// text can tell from a real one. So what could be user-info is: the text up
// to any at sign that does not begin a path segment ("/v1/@cf" is the
// path's), from the last "//" before it, or else from where the authority
// starts, or else from the start.
void add_possible_userinfo(std::string_view url, std::vector<Span>& spans) {
    const std::size_t authority = authority_start(url);
    bool in_path = true;
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '?' || url[i] == '#') in_path = false;
        const std::size_t at = at_sign(url, i);
        if (at == 0) continue;
        if (!(in_path && i > 0 && url[i - 1] == '/')) {
            const auto slashes = i >= 2 ? url.rfind("//", i - 2) : std::string_view::npos;
            const std::size_t start = slashes != std::string_view::npos ? slashes + 2 : authority <= i ? authority : 0;
            spans.push_back({start, i + at - start, at});
        }
        i += at - 1;
    }
}

// The user-info of `url` as the address is read where requests go: the
// authority's, and that before an empty port.
std::vector<Span> read_userinfo_spans(std::string_view url) {
    std::vector<Span> spans;
    for (const Span span : {userinfo_before_port(url), userinfo(url)})
        if (span.length > 0) spans.push_back(span);
    return spans;
}

// Every stretch of `url` that is, or could be, user-info.
std::vector<Span> userinfo_spans(std::string_view url) {
    std::vector<Span> spans = read_userinfo_spans(url);
    add_possible_userinfo(url, spans);
    return spans;
}

// `url` without a leading "http://" or "https://", in any case: only the
// scheme itself, which an address has at its start; the same letters later
// on (a query naming another address) are the address's own.
std::string without_scheme(std::string url) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        const bool leads = url.size() >= scheme.size() &&
                           std::equal(scheme.begin(), scheme.end(), url.begin(),
                                      [](char lower, char c) { return lower == ascii_lower(c); });
        if (leads) return url.erase(0, scheme.size());
    }
    return url;
}

// `text` without `spans`, user-info (or all up to an at sign that ends
// one). After a scheme's lone slash the at sign stays when the path follows
// it at once: "http:/u:p@/v1" without it would read as the address of a host
// named v1.
std::string without_spans(std::string_view text, const std::vector<Span>& spans) {
    std::vector<bool> hidden(text.size(), false);
    for (const Span& span : spans) {
        const std::size_t start = span.start, end = span.start + span.length;
        const bool lone_slash = start >= 2 && text[start - 1] == '/' && text[start - 2] == ':';
        const std::size_t kept = lone_slash && end < text.size() && text[end] == '/' ? span.at : 0;
        std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(start),
                  hidden.begin() + static_cast<std::ptrdiff_t>(end - kept), true);
    }
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!hidden[i]) shown += text[i];
    return shown;
}

// A host as an address may name it: a registered name or IPv4 address
// (unreserved characters, sub-delimiters, percent-escapes; beyond ASCII, an
// international name as typed), or an IP literal in brackets; then nothing,
// or ":" and a port of digits only.
bool real_host_and_port(std::string_view authority) {
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        for (unsigned char c : authority.substr(1, close - 1))
            if (!is_alnum(c) && !std::strchr(":.%-_~", c)) return false;
        const std::string_view rest = authority.substr(close + 1);
        if (rest.empty()) return true;
        if (rest.front() != ':') return false;
        port = rest.substr(1);
    } else {
        const auto colon = authority.find(':');
        const std::string_view host = authority.substr(0, colon);
        if (host.empty()) return false;
        for (unsigned char c : host)
            if (c < 0x80 && !is_alnum(c) && !std::strchr("-._~!$&'()*+,;=%", c)) return false;
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    return std::all_of(port.begin(), port.end(), [](unsigned char c) { return is_digit(c); });
}

bool replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return false;
    bool changed = false;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
        changed = true;
    }
    return changed;
}

// "%2f" for "%2F": servers write percent-escapes in either case.
std::string lower_case_escapes(std::string text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] != '%') continue;
        for (std::size_t j = i + 1; j <= i + 2; ++j)
            if (text[j] >= 'A' && text[j] <= 'F') text[j] = static_cast<char>(text[j] - 'A' + 'a');
    }
    return text;
}

// The inside of a Python literal: repr() without its quotes (and prefix).
std::string literal_inside(py::handle value, std::size_t prefix) {
    const std::string literal = utf8(qv::steal(PyObject_Repr(value.ptr())));
    return literal.substr(prefix, literal.size() - prefix - 1);
}

}  // namespace

py::str exact_text(py::handle value, const char* what) {
    if (!PyUnicode_Check(value.ptr()))
        throw py::type_error(std::string(what) + " must be str, not " + Py_TYPE(value.ptr())->tp_name);
    // A str subclass's text, read by the str type itself.
    PyObject* text = PyUnicode_FromObject(value.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::str without_userinfo(py::handle url) {
    if (!PyUnicode_Check(url.ptr()))
        throw py::type_error(std::string("base_url must be str, not ") + Py_TYPE(url.ptr())->tp_name);
    const std::string text = utf8(url);
    const std::vector<Span> spans = userinfo_spans(text);
    if (spans.empty()) return py::reinterpret_borrow<py::str>(url);
    return from_utf8(without_spans(text, spans));
}

py::str display_host(py::handle base_url) { return from_utf8(without_scheme(utf8(without_userinfo(base_url)))); }

py::str probe_host(py::handle base_url) {
    if (!PyUnicode_Check(base_url.ptr()))
        throw py::type_error(std::string("base_url must be str, not ") + Py_TYPE(base_url.ptr())->tp_name);
    const std::string text = utf8(base_url);
    return from_utf8(without_scheme(without_spans(text, read_userinfo_spans(text))));
}

bool userinfo_unencoded(py::handle url) {
    const std::string text = utf8(url);
    const std::size_t start = authority_start(text);
    const std::size_t end = authority_end(text, start);
    if (text.find('@', end) == std::string::npos) return false;
    const std::string_view authority = std::string_view(text).substr(start, end - start);
    const auto at = authority.rfind('@');
    return !real_host_and_port(at == std::string_view::npos ? authority : authority.substr(at + 1));
}

py::str shown_address(py::handle url) {
    py::str text = exact_text(url, "base_url");
    if (!userinfo_unencoded(text)) return without_userinfo(text);
    // Where the user-info was meant to end is unknown: everything up to the
    // last "@" goes, so that no part of a secret is shown.
    const std::string shown = utf8(text);
    std::vector<Span> spans = userinfo_spans(shown);
    const std::size_t start = authority_start(shown);
    spans.push_back({start, shown.rfind('@') + 1 - start});
    return from_utf8(without_spans(shown, spans));
}

py::str userinfo_unencoded_message(py::handle url) {
    return py::str("the address {} has user-info that is not percent-encoded\n"
                   "   Percent-encode the user name and password in it: \"#\" as %23, \"?\" as %3F, "
                   "\"/\" as %2F, \"@\" as %40.")
        .format(shown_address(url));
}

// ---- secrets ---------------------------------------------------------------

void Secrets::push(std::string text, bool removed) {
    if (text.empty()) return;
    for (const Form& form : forms_)
        if (form.text == text && form.removed == removed) return;
    first_byte_[static_cast<unsigned char>(text.front())] = true;
    forms_.push_back({std::move(text), removed});
}

void Secrets::add(py::handle secret) {
    py::str text = exact_text(secret, "a secret");
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return;
    push(utf8(text));

    // In a JSON document, with or without "/" escaped as "\/" (as many
    // servers write it), and as a Python literal: how an HTTP library quotes
    // a header value that it refuses, in its message and its log.
    py::object dumps = qv::module_attr("json", "dumps");
    for (const bool ascii : {true, false}) {
        std::string escaped = utf8(dumps(text, py::arg("ensure_ascii") = ascii));
        escaped = escaped.substr(1, escaped.size() - 2);
        push(escaped);
        replace_all(escaped, "/", "\\/");
        push(escaped);
    }
    py::object data = qv::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    push(literal_inside(text, 1));
    push(literal_inside(data, 2));

    // In an address or a form: percent-encoded, whichever characters were
    // left as they are, with the escapes in either case. A path and a query
    // keep more of them as they are, as the HTTP client writes them: an
    // address typed amiss sends its user-info there.
    py::object quote = qv::module_attr("urllib.parse", "quote");
    py::object quote_plus = qv::module_attr("urllib.parse", "quote_plus");
    for (const py::object& encoded :
         {quote(data, py::arg("safe") = ""), quote(data, py::arg("safe") = "/"),
          quote_plus(data, py::arg("safe") = ""), quote(data, py::arg("safe") = "!$%&'()*+,/:;=@[\\]^|"),
          quote(data, py::arg("safe") = "!$%&'()*+,/:;=?@[\\]^`{|}")}) {
        std::string form = utf8(encoded);
        push(lower_case_escapes(form));
        push(std::move(form));
    }

    // Base64, standard and URL-safe: the encoding of the secret alone, and
    // wherever it starts inside longer encoded data (three alignments), the
    // characters that only its own bits decide.
    const std::string bytes = bytes_or_text(data);
    for (const char* encoder : {"b64encode", "urlsafe_b64encode"}) {
        py::object encode = qv::module_attr("base64", encoder);
        push(bytes_or_text(encode(data)));
        for (std::size_t offset = 0; offset < 3; ++offset) {
            const std::string shifted = std::string(offset, '\0') + bytes;
            const std::string encoded = bytes_or_text(encode(py::bytes(shifted)));
            const std::size_t begin = (8 * offset + 5) / 6, end = 8 * shifted.size() / 6;
            // Too short a piece would mask unrelated text.
            if (end >= begin + 6) push(encoded.substr(begin, end - begin));
        }
    }
}

void Secrets::add_userinfo(py::handle url) {
    if (!PyUnicode_Check(url.ptr())) return;
    const std::string text = utf8(url);
    // A piece of a secret shorter than this would mask unrelated text ("se"
    // of "se/cret" in "used").
    constexpr Py_ssize_t kShortestPiece = 6;
    const auto add_piece = [&](const std::string& piece) {
        py::str piece_text = from_utf8(piece);
        if (PyUnicode_GET_LENGTH(piece_text.ptr()) >= kShortestPiece) add(piece_text);
    };
    for (const Span& span : userinfo_spans(text)) {
        const std::string info = text.substr(span.start, span.length);
        add_credentials(info, span.at);
        // User-info with a "/", "?" or "#" is sent as an address typed amiss
        // puts it: what stands before that as a host and a port, which the
        // HTTP libraries write with the host in lower case and the port
        // without its leading zeros (or not at all, when it is the scheme's
        // own), and name alone (connecting, refusing a name), and the rest as
        // a path, which a server may name back alone. Each part of the secret
        // is one then: of a password, what stands for the port; of a token
        // (no password), what stands for the host. After an at sign beyond
        // ASCII, which ends nothing to them, all of it is a host.
        std::size_t head = info.find_first_of("/?#");
        const bool split = head != std::string::npos && head + span.at < info.size();
        if (!split && span.at == 1) continue;
        if (!split) head = info.size() - span.at;
        std::string lowered = info;
        std::transform(lowered.begin(), lowered.begin() + static_cast<std::ptrdiff_t>(head), lowered.begin(),
                       ascii_lower);
        if (lowered != info) add_credentials(lowered, span.at);
        if (!split) continue;
        add_piece(info.substr(head + 1, info.size() - span.at - head - 1));
        const std::size_t colon = info.find(':');
        if (colon > head) {
            add_piece(info.substr(0, head));
            add_piece(lowered.substr(0, head));
        } else if (colon + 1 < head) {
            add_piece(info.substr(colon + 1, head - colon - 1));
        }
    }
}

void Secrets::add_credentials(const std::string& info, std::size_t at) {
    push(info, true);

    const std::string pair = info.substr(0, info.size() - at);
    py::str pair_text = from_utf8(pair);
    py::tuple parts = pair_text.attr("partition")(":");
    py::object unquote = qv::module_attr("urllib.parse", "unquote");
    py::str user = exact_text(unquote(parts[0]), "user");
    py::str password = exact_text(unquote(parts[2]), "password");
    // Without a password, the user name is the credential ("token@host").
    const bool has_password = PyUnicode_GET_LENGTH(password.ptr()) > 0;
    add(has_password ? password : user);
    if (has_password) add(parts[2]);
    if (PyUnicode_GET_LENGTH(user.ptr()) > 0 || has_password) {
        // Basic credentials are the base64 of the decoded pair.
        add(py::str("{}:{}").format(user, password));
        add(pair_text);
    }
}

bool Secrets::mask_bytes(std::string_view text, std::string& out) const {
    // Every occurrence of every form is covered, overlapping ones included,
    // and each stretch of covered text is shown once: a secret can neither
    // show through the gap between two forms nor cost a pass per form.
    bool changed = false, in_run = false;
    std::size_t copied = 0, run_start = 0, run_end = 0, removed_end = 0;
    const auto close_run = [&] {
        // A stretch that a removed user-info covers whole goes without a trace.
        if (removed_end != run_end) out += "***";
        copied = run_end;
        in_run = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (in_run && i >= run_end) close_run();
        if (!first_byte_[static_cast<unsigned char>(text[i])]) continue;
        for (const Form& form : forms_) {
            if (form.text.size() > text.size() - i || std::memcmp(text.data() + i, form.text.data(), form.text.size()))
                continue;
            if (!in_run) {
                out.append(text.substr(copied, i - copied));
                in_run = changed = true;
                run_start = run_end = removed_end = i;
            }
            run_end = std::max(run_end, i + form.text.size());
            if (form.removed && i == run_start) removed_end = std::max(removed_end, i + form.text.size());
        }
    }
    if (in_run) close_run();
    if (changed) out.append(text.substr(copied));
    return changed;
}

py::object Secrets::mask(py::handle text) const {
    if (forms_.empty()) return py::reinterpret_borrow<py::object>(text);
    std::string out;
    if (!mask_bytes(utf8(text), out)) return py::reinterpret_borrow<py::object>(text);
    return from_utf8(out);
}

py::object Secrets::mask_data(py::handle value) const {
    PyObject* object = value.ptr();
    if (PyUnicode_Check(object)) return mask(value);
    if (!PyBytes_Check(object) && !PyByteArray_Check(object)) return py::reinterpret_borrow<py::object>(value);
    const bool is_bytes = PyBytes_Check(object);
    const std::string_view data =
        is_bytes ? std::string_view(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)))
                 : std::string_view(PyByteArray_AS_STRING(object),
                                    static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
    std::string out;
    if (forms_.empty() || !mask_bytes(data, out)) return py::reinterpret_borrow<py::object>(value);
    const auto size = static_cast<Py_ssize_t>(out.size());
    return qv::steal(is_bytes ? PyBytes_FromStringAndSize(out.data(), size)
                              : PyByteArray_FromStringAndSize(out.data(), size));
}

namespace {

bool is_container(PyObject* value) { return PyTuple_Check(value) || PyList_Check(value) || PyDict_Check(value); }

// The texts inside values, masked at every depth. A loop with a stack of its
// own, not recursion: a server's JSON error nests as deep as the parser let
// it, deeper than a small thread stack holds native frames, and masking must
// never fail in place of the error it masks. Each container is masked once,
// however often it occurs (a value that shares one part many times costs no
// more than its size), and one that holds itself is copied with its copy in
// its own place, as copy.deepcopy does, so that no path leads back to the
// unmasked original. A container whose texts all stay is given back itself;
// nothing the value holds is ever changed.
class NestedMask {
public:
    explicit NestedMask(const Secrets& secrets) : secrets_(secrets) {}
    py::object operator()(py::handle value);

private:
    struct Open {
        py::object original;
        std::vector<py::object> parts;  // the elements; a mapping's keys and values in turn
        std::vector<py::object> masked;
        bool changed = false;
        py::object copy;  // made as soon as a part leads back to the container
    };
    void open(py::handle container);
    void take(Open& container, py::object masked);
    py::object copy_of(Open& container);
    py::object close(Open& container);

    const Secrets& secrets_;
    std::vector<Open> open_;                             // the containers being masked, outermost first
    std::unordered_map<PyObject*, std::size_t> opened_;  // their places in open_
    // Each container masked so far: the original (held, so that its address
    // stays its own) and what it was masked into.
    std::unordered_map<PyObject*, std::pair<py::object, py::object>> done_;
};

py::object NestedMask::operator()(py::handle value) {
    if (!is_container(value.ptr())) return secrets_.mask_data(value);
    if (auto found = done_.find(value.ptr()); found != done_.end()) return found->second.second;
    open(value);
    for (;;) {
        Open& top = open_.back();
        if (top.masked.size() < top.parts.size()) {
            py::handle part = top.parts[top.masked.size()];
            if (!is_container(part.ptr())) {
                take(top, secrets_.mask_data(part));
            } else if (auto found = done_.find(part.ptr()); found != done_.end()) {
                take(top, found->second.second);
            } else if (auto inner = opened_.find(part.ptr()); inner != opened_.end()) {
                take(top, copy_of(open_[inner->second]));
            } else {
                open(part);  // `top` is no longer to be used
            }
            continue;
        }
        py::object result = close(top);
        PyObject* original = top.original.ptr();
        done_.emplace(original, std::make_pair(std::move(top.original), result));
        opened_.erase(original);
        open_.pop_back();
        if (open_.empty()) return result;
        take(open_.back(), std::move(result));
    }
}

void NestedMask::open(py::handle container) {
    Open entry;
    entry.original = py::reinterpret_borrow<py::object>(container);
    if (PyDict_Check(container.ptr())) {
        for (auto& [key, value] : qv::item_snapshot(container)) {
            entry.parts.push_back(std::move(key));
            entry.parts.push_back(std::move(value));
        }
    } else {
        py::list elements = qv::elements(container);
        for (py::handle element : elements) entry.parts.push_back(py::reinterpret_borrow<py::object>(element));
    }
    entry.masked.reserve(entry.parts.size());
    opened_[container.ptr()] = open_.size();
    open_.push_back(std::move(entry));
}

void NestedMask::take(Open& container, py::object masked) {
    if (masked.ptr() != container.parts[container.masked.size()].ptr()) container.changed = true;
    container.masked.push_back(std::move(masked));
}

py::object NestedMask::copy_of(Open& container) {
    if (container.copy) return container.copy;
    PyObject* original = container.original.ptr();
    if (PyDict_Check(original)) {
        container.copy = qv::steal(PyDict_New());
    } else if (PyList_Check(original)) {
        container.copy = qv::steal(PyList_New(0));
    } else {
        // A tuple cannot grow: it is made at its size, each place held by
        // None until the parts are masked.
        const auto size = static_cast<Py_ssize_t>(container.parts.size());
        container.copy = qv::steal(PyTuple_New(size));
        for (Py_ssize_t i = 0; i < size; ++i) PyTuple_SET_ITEM(container.copy.ptr(), i, Py_NewRef(Py_None));
    }
    return container.copy;
}

py::object NestedMask::close(Open& container) {
    if (!container.changed && !container.copy) return container.original;
    PyObject* original = container.original.ptr();
    if (PyDict_Check(original)) {
        py::object made = container.copy ? container.copy : qv::steal(PyDict_New());
        // Keys that differ only in a secret become one key, at the first
        // one's place with the last one's value, as a dict built from the
        // same pairs would; every other key keeps its place.
        for (std::size_t i = 0; i + 1 < container.masked.size(); i += 2)
            if (PyDict_SetItem(made.ptr(), container.masked[i].ptr(), container.masked[i + 1].ptr()) < 0)
                throw py::error_already_set();
        return made;
    }
    if (PyList_Check(original)) {
        py::object made = container.copy ? container.copy : qv::steal(PyList_New(0));
        for (const py::object& part : container.masked)
            if (PyList_Append(made.ptr(), part.ptr()) < 0) throw py::error_already_set();
        return made;
    }
    py::object made = copy_of(container);
    for (std::size_t i = 0; i < container.masked.size(); ++i) {
        const auto at = static_cast<Py_ssize_t>(i);
        PyObject* held = PyTuple_GET_ITEM(made.ptr(), at);
        PyTuple_SET_ITEM(made.ptr(), at, Py_NewRef(container.masked[i].ptr()));
        Py_DECREF(held);
    }
    return made;
}

}  // namespace

py::object Secrets::mask_value(py::handle value) const {
    if (forms_.empty()) return py::reinterpret_borrow<py::object>(value);
    return NestedMask(*this)(value);
}

std::shared_ptr<const Secrets> client_secrets(py::handle base_url, std::initializer_list<py::handle> keys,
                                              const std::vector<py::object>& proxies) {
    // Making the forms takes a few dozen calls into the interpreter; a client
    // asks for the same secrets on every request.
    static RecentlyMade<std::shared_ptr<const Secrets>> made;
    std::vector<std::string> inputs;
    inputs.push_back(PyUnicode_Check(base_url.ptr()) ? "+" + utf8(base_url) : "-");
    for (py::handle key : keys) inputs.push_back(PyUnicode_Check(key.ptr()) ? "+" + utf8(key) : "-");
    for (const py::object& proxy : proxies)
        if (PyUnicode_Check(proxy.ptr())) inputs.push_back("@" + utf8(proxy));
    return made.get(inputs, [&] {
        auto secrets = std::make_shared<Secrets>();
        secrets->add_userinfo(base_url);
        for (py::handle key : keys)
            if (PyUnicode_Check(key.ptr())) secrets->add(key);
        for (const py::object& proxy : proxies) secrets->add_userinfo(proxy);
        return std::shared_ptr<const Secrets>(std::move(secrets));
    });
}

// ---- errors ----------------------------------------------------------------

namespace {

void mask_attribute(py::handle error, const char* name, NestedMask& mask) {
    py::object value = qv::steal(PyObject_GetAttrString(error.ptr(), name));
    py::object masked = mask(value);
    if (masked.ptr() != value.ptr() && PyObject_SetAttrString(error.ptr(), name, masked.ptr()) < 0)
        throw py::error_already_set();
}

// httpx's request class, or None while httpx is not loaded (it is never
// imported for this: without it, no error can hold one of its requests).
py::object http_request_class() {
    py::object httpx = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("httpx").ptr()));
    if (!httpx) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    py::object request_class = py::getattr(httpx, "Request", py::none());
    return PyType_Check(request_class.ptr()) ? request_class : py::object(py::none());
}

// The address of `request`, an httpx.Request that a failed call made, less
// the secrets: an address typed amiss sends its user-info in the path, and a
// followed redirect may carry what the server echoed. Where the masked text
// is no address the HTTP library can read (a port that was a secret), the
// host goes too, and where even that cannot be made, all of it. A request
// whose address cannot be read or set (none of httpx's making) is left as
// it is: masking never fails in place of the error it masks.
void mask_request(py::handle request, const Secrets& secrets) {
    try {
        py::object url = request.attr("url");
        py::object text = py::str(url);
        py::object masked = secrets.mask(text);
        if (masked.ptr() == text.ptr()) return;
        py::object url_class = qv::module_attr("httpx", "URL");
        py::object shown;
        try {
            shown = url_class(masked);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            try {
                shown = url.attr("copy_with")(py::arg("userinfo") = py::bytes(""), py::arg("host") = "***",
                                              py::arg("port") = py::none(),
                                              py::arg("raw_path") = secrets.mask_data(url.attr("raw_path")),
                                              py::arg("fragment") = secrets.mask_data(url.attr("fragment")));
            } catch (py::error_already_set& again) {
                if (!again.matches(PyExc_Exception)) throw;
                shown = url_class();
            }
        }
        request.attr("url") = shown;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void mask_one(py::handle error, const Secrets& secrets) {
    // One mask for the whole error: a value that its args and an attribute
    // share (an error answer's detail, say) stays one value.
    NestedMask mask(secrets);
    py::object args = qv::steal(PyException_GetArgs(error.ptr()));
    py::object masked_args = mask(args);
    if (masked_args.ptr() != args.ptr()) PyException_SetArgs(error.ptr(), masked_args.ptr());

    // What an error keeps besides its args, and shows in its own text (an
    // error answer's detail, a decoding error's document, the notes).
    py::object attributes = qv::steal(PyObject_GenericGetDict(error.ptr(), nullptr));
    py::list items = py::reinterpret_steal<py::list>(qv::steal(PyDict_Items(attributes.ptr())).release());
    const py::object request_class = http_request_class();
    for (py::handle item : items) {
        py::object value = item[py::int_(1)];
        if (!request_class.is_none() &&
            PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(request_class.ptr()))) {
            mask_request(value, secrets);
            continue;
        }
        py::object masked = mask(value);
        if (masked.ptr() != value.ptr() && PyDict_SetItem(attributes.ptr(), item[py::int_(0)].ptr(), masked.ptr()) < 0)
            throw py::error_already_set();
    }

    // The built-in errors whose text is made from fields of their own. Of
    // the Unicode errors, only the three that say where a text failed have
    // a reason: UnicodeError itself and the other kinds made from it (the
    // IDNA codec's) have none.
    if (PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_OSError)))
        for (const char* name : {"strerror", "filename", "filename2"}) mask_attribute(error, name, mask);
    for (PyObject* kind : {PyExc_UnicodeEncodeError, PyExc_UnicodeDecodeError, PyExc_UnicodeTranslateError})
        if (PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(kind))) {
            mask_attribute(error, "reason", mask);
            break;
        }
}

// The errors that `error` leads to: its cause, its context and, for a
// group, its members. Read from the error itself, not through attributes
// that a subclass of the caller's may have made into anything.
void push_linked(py::handle error, std::vector<py::object>& pending) {
    if (PyObject* cause = PyException_GetCause(error.ptr())) pending.push_back(py::reinterpret_steal<py::object>(cause));
    if (PyObject* context = PyException_GetContext(error.ptr()))
        pending.push_back(py::reinterpret_steal<py::object>(context));
    if (!PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup))) return;
    PyObject* members = reinterpret_cast<PyBaseExceptionGroupObject*>(error.ptr())->excs;
    if (!members || !PyTuple_Check(members)) return;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(members); ++i)
        pending.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(members, i)));
}

}  // namespace

CallerErrors::CallerErrors() {
    PyObject* handled = PyErr_GetHandledException();
    if (!handled) return;
    std::vector<py::object> pending{py::reinterpret_steal<py::object>(handled)};
    while (!pending.empty()) {
        py::object current = std::move(pending.back());
        pending.pop_back();
        if (!PyExceptionInstance_Check(current.ptr()) || !known_.insert(current.ptr()).second) continue;
        push_linked(current, pending);
        held_.push_back(std::move(current));
    }
}

bool CallerErrors::contains(PyObject* error) const { return known_.count(error) != 0; }

void mask_error(py::handle error, const Secrets& secrets, const CallerErrors& callers) {
    if (secrets.empty()) return;
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(error)};
    std::unordered_set<PyObject*> done;
    std::vector<py::object> held;  // keeps what `done` points at alive
    while (!pending.empty()) {
        py::object current = std::move(pending.back());
        pending.pop_back();
        if (!PyExceptionInstance_Check(current.ptr()) || callers.contains(current.ptr())) continue;
        if (!done.insert(current.ptr()).second) continue;
        mask_one(current, secrets);
        push_linked(current, pending);
        held.push_back(std::move(current));
    }
}

// ---- log records -----------------------------------------------------------

namespace {

// The loggers that the HTTP libraries write to, each of which must carry the
// filter itself: a logger's filters see only the records made on it.
constexpr const char* kHttpLoggers[] = {"httpx",           "httpcore",       "httpcore.connection", "httpcore.http11",
                                        "httpcore.http2", "httpcore.proxy", "httpcore.socks"};
constexpr std::size_t kHttpLoggerCount = sizeof kHttpLoggers / sizeof *kHttpLoggers;

// All kept for the life of the process, as the logging module keeps its
// loggers and they keep the filter.
PyObject* g_logged_secrets = nullptr;  // contextvars.ContextVar: a capsule of a LoggedCall, or None
PyObject* g_log_filter = nullptr;
PyObject* g_http_loggers[kHttpLoggerCount] = {};

// What the records of one call are masked with, and what of theirs is the
// caller's.
struct LoggedCall {
    std::shared_ptr<const Secrets> secrets;
    CallerErrors callers;
};

py::bool_ mask_record(py::object record) {
    PyObject* value = nullptr;
    if (PyContextVar_Get(g_logged_secrets, Py_None, &value) < 0) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(value);
    if (held.is_none()) return py::bool_(true);
    const LoggedCall& call = *static_cast<LoggedCall*>(py::reinterpret_borrow<py::capsule>(held).get_pointer());
    const Secrets& secrets = *call.secrets;

    // The message as the record would be formatted; one that cannot be is
    // shown with its arguments, as logging's own error report would.
    py::object message;
    bool broken = false;
    try {
        message = record.attr("getMessage")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        message = py::str("{} {!r}").format(record.attr("msg"), record.attr("args"));
        broken = true;
    }
    py::object masked = secrets.mask_value(message);
    if (broken || masked.ptr() != message.ptr()) {
        record.attr("msg") = masked;
        record.attr("args") = py::tuple();
    }
    py::object info = py::getattr(record, "exc_info", py::none());
    if (PyTuple_Check(info.ptr()) && PyTuple_GET_SIZE(info.ptr()) >= 2)
        mask_error(PyTuple_GET_ITEM(info.ptr(), 1), secrets, call.callers);
    for (const char* name : {"exc_text", "stack_info"}) {
        py::object text = py::getattr(record, name, py::none());
        py::object shown = secrets.mask_value(text);
        if (shown.ptr() != text.ptr()) record.attr(name) = shown;
    }
    return py::bool_(true);
}

void install_log_filter() {
    if (!g_log_filter) {
        // Made apart and stored at once: making them runs Python code, which
        // may let another thread in to make its own.
        py::object secrets =
            qv::import("contextvars").attr("ContextVar")("llm_logged_secrets", py::arg("default") = py::none());
        py::object filter = py::cpp_function(&mask_record, py::arg("record"), qv::exit_guard);
        std::vector<py::object> loggers;
        for (const char* name : kHttpLoggers) loggers.push_back(qv::logger(name));
        if (!g_log_filter) {
            g_logged_secrets = secrets.release().ptr();
            for (std::size_t i = 0; i < kHttpLoggerCount; ++i) g_http_loggers[i] = loggers[i].release().ptr();
            g_log_filter = filter.release().ptr();
        }
    }
    // Checked on every call: a logging configuration may have dropped it.
    for (PyObject* held : g_http_loggers) {
        py::handle logger(held);
        const int present = PySequence_Contains(logger.attr("filters").ptr(), g_log_filter);
        if (present < 0) throw py::error_already_set();
        if (present == 0) logger.attr("addFilter")(py::handle(g_log_filter));
    }
}

}  // namespace

MaskedLogs::MaskedLogs(std::shared_ptr<const Secrets> secrets, const CallerErrors& callers) {
    if (secrets->empty()) return;
    install_log_filter();
    // The capsule owns its copy: a context copied from this one may outlive
    // the call.
    auto* call = new LoggedCall{std::move(secrets), callers};
    py::capsule capsule(call, [](void* pointer) { delete static_cast<LoggedCall*>(pointer); });
    token_ = PyContextVar_Set(g_logged_secrets, capsule.ptr());
    if (!token_) throw py::error_already_set();
}

MaskedLogs::~MaskedLogs() {
    if (!token_) return;
    // Only fails for a token of another context, which cannot be: it is set
    // and reset on the same thread, around one call.
    if (PyContextVar_Reset(g_logged_secrets, token_) < 0) PyErr_Clear();
    Py_DECREF(token_);
}

// ---- keys ------------------------------------------------------------------

bool legal_header_value(py::handle key) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(key.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(key.ptr(), i);
        const bool inner_blank = (c == ' ' || c == '\t') && i > 0 && i < length - 1;
        if (!(c >= 0x21 && c <= 0x7e) && !inner_blank) return false;
    }
    return true;
}

void require_legal_key(py::handle error_class, py::handle key, py::handle base_url, const char* failed,
                       const char* variable) {
    if (key.is_none() || legal_header_value(key)) return;
    raise_new(error_class, py::str("{} at {}: the API key is not a legal HTTP header value\n"
                                   "   A key is printable ASCII; check {} for stray characters.")
                               .format(failed, display_host(base_url), variable));
}

// ---- raising ---------------------------------------------------------------

py::str first_chars(py::handle text, Py_ssize_t count) {
    PyObject* cut = PyUnicode_Substring(text.ptr(), 0, count);
    if (!cut) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(cut);
}

void raise_from(py::handle error, py::handle cause) {
    // As `raise error from cause`: the cause is also the context, and
    // setting it marks the context as suppressed.
    PyException_SetContext(error.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void raise_new(py::handle cls, const py::str& message) {
    py::object error = cls(message);
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
}

}  // namespace llm
