// What the language-model modules share beyond the clients' records: how an
// endpoint is named to a person (never with the credentials a base address
// may carry), how the secrets of a client are kept out of every text that
// its calls produce, and how an error made from a lower-level failure is
// raised.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace llm {
namespace py = pybind11;

// The text `value` holds, as an exact str: a str subclass's own methods are
// never asked (they may answer anything). Anything that is no str is a
// TypeError: "<what> must be str, not <type>".
py::str exact_text(py::handle value, const char* what);

// `url` without its user-info ("user:secret@"), without the text up to the
// last "@" before its first ":/" too, which may be user-info before an empty
// port ("alice:secret@127.0.0.1:/v1"), and without whatever else could be
// user-info in an address typed amiss: the text up to each at sign that does
// not begin a path segment, from the last "//" before it (from where the
// authority starts, or from the start, when there is none). An "@" that
// begins a path segment ("/v1/@cf") is the path's. Everything else stays,
// but for an "@" that keeps "http:/user:secret@/v1" from reading as
// "http://v1".
py::str without_userinfo(py::handle url);

// The endpoint as messages and logs name it: `base_url` without_userinfo
// and without a leading "http://" or "https://" (in any case); host, port,
// path, query and fragment stay as written.
py::str display_host(py::handle base_url);

// The endpoint as the Ollama health check's probe addresses it: `base_url`
// without the user-info that requests leave out (the authority's, and that
// before an empty port) and without a leading "http://" or "https://". Text
// that only could be user-info stays, so that the probe goes where the
// client's requests go.
py::str probe_host(py::handle base_url);

// Whether `url` (a str) cannot be a real address because its user-info has a
// "/", "?" or "#" that was not percent-encoded: what stands before the first
// of those after the scheme is no host[:port] (after its user-info, when it
// has one), and an "@" follows. An "@" after a real authority is the path's
// or the query's own.
bool userinfo_unencoded(py::handle url);

// `url` (a str) as it may be shown whole: without its user-info, and, when
// that user-info is not percent-encoded (so that where it ends cannot be
// told), without everything after the scheme up to the last "@". An exact
// str.
py::str shown_address(py::handle url);

// The error message for an address whose user-info is not percent-encoded:
// the address as shown, and what to do.
py::str userinfo_unencoded_message(py::handle url);

// The secrets of one client, in every form in which a server or an HTTP
// library may echo them, and their masking in a text: one pass over the
// text, whatever the number of forms.
class Secrets {
public:
    // `secret` (a str) as sent, JSON-escaped, as a Python literal,
    // percent-encoded and base64-encoded; each shown as "***".
    void add(py::handle secret);
    // The user-info of `url`, and what could be user-info (as
    // without_userinfo finds them): each text removed from a text that names
    // the address, and its password (its user name when there is none) and
    // the decoded "user:password" that Basic credentials are made of masked.
    void add_userinfo(py::handle url);

    bool empty() const { return forms_.empty(); }

    // `text` (a str) with every occurrence of a form masked: each stretch of
    // text that forms cover is shown as "***", or as nothing when a removed
    // user-info covers it whole. The text itself when nothing is masked.
    py::object mask(py::handle text) const;
    // A str, bytes or bytearray masked; any other value is given back.
    py::object mask_data(py::handle value) const;
    // As mask_data, and every text inside a tuple, list or dict (its keys
    // too), however deep: a container in which a text changes is given back
    // as a new one of its base type, in its order, one in which none changes
    // as itself. The value itself is never changed.
    py::object mask_value(py::handle value) const;

private:
    struct Form {
        std::string text;  // UTF-8, lone surrogates passed through
        bool removed;
    };
    void push(std::string text, bool removed = false);
    // One "user:password@" whose at sign is `at` bytes long.
    void add_credentials(const std::string& info, std::size_t at);
    bool mask_bytes(std::string_view text, std::string& out) const;

    std::vector<Form> forms_;
    bool first_byte_[256] = {};
};

// What a client works out anew for every request from the same few texts
// (its address, its key), made once for the last few distinct inputs and
// then handed out again. Nothing is held locked while a value is made, which
// may run Python code (and so let other threads in).
template <class Value>
class RecentlyMade {
public:
    template <class Make>
    Value get(const std::vector<std::string>& inputs, Make&& make) {
        {
            std::lock_guard<std::mutex> held(lock_);
            for (const Entry& entry : entries_)
                if (entry.inputs == inputs) return entry.value;
        }
        Value value = make();
        std::lock_guard<std::mutex> held(lock_);
        if (entries_.size() >= kKept) entries_.erase(entries_.begin());
        entries_.push_back({inputs, value});
        return value;
    }

private:
    static constexpr std::size_t kKept = 8;
    struct Entry {
        std::vector<std::string> inputs;
        Value value;
    };
    std::mutex lock_;
    std::vector<Entry> entries_;  // newest last
};

// The secrets of a client whose base address is `base_url` (user-info), whose
// keys are `keys` (str; anything else is skipped) and whose requests may go
// through the proxies `proxies` (their addresses' user-info). Made once for
// the same address, keys and proxies, then shared.
std::shared_ptr<const Secrets> client_secrets(py::handle base_url, std::initializer_list<py::handle> keys,
                                              const std::vector<py::object>& proxies);

// The errors that are the caller's when a call begins: the one it is
// handling on this thread (an error that the call raises takes it as its
// context) and every error reachable from that one. Taken as the call
// begins; a call never changes them.
class CallerErrors {
public:
    CallerErrors();
    bool contains(PyObject* error) const;

private:
    std::vector<py::object> held_;
    std::unordered_set<PyObject*> known_;
};

// Masks the text of `error` and of every error in its chain (causes,
// contexts, the members of a group), in place: each keeps its identity and
// its type, and its args, its instance attributes, its notes and the text
// fields of the built-in errors (an OSError's strerror, ...) lose the
// secrets, so str(), repr(), a printed traceback and logging.exception show
// none; so does the address of an HTTP request that an error holds (an
// httpx error's request). The chain is followed up to the caller's errors,
// which are left as they are. Only the fields that an error's kind has are
// read: masking never fails, in place of the error, for one that it lacks.
void mask_error(py::handle error, const Secrets& secrets, const CallerErrors& callers);

// While it lives, the records that the HTTP libraries (httpx, httpcore) log
// in this thread's context are masked: its message, its traceback (up to
// the caller's errors). Records of other threads, and of this one outside
// it, are left alone.
class MaskedLogs {
public:
    MaskedLogs(std::shared_ptr<const Secrets> secrets, const CallerErrors& callers);
    ~MaskedLogs();
    MaskedLogs(const MaskedLogs&) = delete;
    MaskedLogs& operator=(const MaskedLogs&) = delete;

private:
    PyObject* token_ = nullptr;
};

// Whether `key` (a str) can be sent as a header's value: visible ASCII, with
// spaces and tabs only between visible characters.
bool legal_header_value(py::handle key);

// Ends a call to `base_url` before anything is sent when `key` (a str, or
// None for no key) cannot be sent as a header's value: raises `error_class`
// with "<failed> at <host>: the API key is not a legal HTTP header value" and
// a hint that names `variable`, the environment variable it came from.
// Neither the message nor anything the error holds shows the key: the HTTP
// libraries' own refusal of such a header quotes it, in its message, its log
// records and its fields.
void require_legal_key(py::handle error_class, py::handle key, py::handle base_url, const char* failed,
                       const char* variable);

// The first `count` characters of `text`.
py::str first_chars(py::handle text, Py_ssize_t count);

// `raise error from cause`: the cause attached (and shown instead of the
// context), then `error` raised.
[[noreturn]] void raise_from(py::handle error, py::handle cause);

// `raise cls(message)`, with no cause.
[[noreturn]] void raise_new(py::handle cls, const py::str& message);

}  // namespace llm
