// What a peer brings into a product: its layer, joined as the weakest
// sublayer, and the run-history entries the product does not hold yet.
//
// Both take text from another host, so neither lets it choose where it is
// written nor what it shadows: the peer's name is reduced to a safe file
// stem, a peer never takes the name of one of the product's own layers, and
// its layer must be plain USD text without sublayers of its own.
#include <pybind11/pybind11.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "qv/args.hpp"
#include "qv/atomic_file.hpp"
#include "qv/cleanup.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "qv/kept_file.hpp"
#include "qv/layer_undo.hpp"
#include "qv/nested_writes.hpp"
#include "twinbook.hpp"
#include "twinbook_history.hpp"
#include "twinbook_results.hpp"

namespace twinbook {

namespace {

constexpr std::array<std::string_view, 5> kOwnLayerNames{"twin", "manufacturing", "prototype", "benchmark",
                                                          "design_intent"};

bool is_regular_file(const py::str& path) { return qv::import("os.path").attr("isfile")(path).cast<bool>(); }

// Letters and digits of any script, "-" and "_" stay; every other character
// becomes "_", one for one, so that no name reaches outside layers/imported/.
py::str safe_peer_name(const py::str& name) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    if (length == 0) return py::str("peer");
    std::u32string safe(static_cast<size_t>(length), U'_');
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(name.ptr(), i);
        if (Py_UNICODE_ISALNUM(c) || c == '-' || c == '_') safe[static_cast<size_t>(i)] = c;
    }
    PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, safe.data(), length);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

bool is_own_layer_name(const std::string& stem) {
    for (auto own : kOwnLayerNames)
        if (stem == own) return true;
    return false;
}

// A peer layer is accepted only when it parses as USD text and lists no
// sublayers of its own (which would pull further files into the product).
bool is_plain_layer_text(const py::str& usda_text) {
    py::object scratch = sdf().attr("Layer").attr("CreateAnonymous")(".usda");
    try {
        if (!scratch.attr("ImportFromString")(usda_text).cast<bool>()) return false;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    return py::len(scratch.attr("subLayerPaths")) == 0;
}

// Whether `held` (a file's bytes) is `text` with its line ends read as LF,
// as text mode reads a file: CR LF and a lone CR each stand for LF. Bytes
// that are no UTF-8 are simply not the text; text that UTF-8 cannot hold
// (lone surrogates) is in no file.
bool holds_text(const py::handle held, const py::str& text) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(held.ptr(), &data, &size) != 0) throw py::error_already_set();
    Py_ssize_t text_size = 0;
    const char* wanted = PyUnicode_AsUTF8AndSize(text.ptr(), &text_size);
    if (wanted == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < size; ++i, ++at) {
        char c = data[i];
        if (c == '\r') {
            c = '\n';
            if (i + 1 < size && data[i + 1] == '\n') ++i;
        }
        if (at == text_size || wanted[at] != c) return false;
    }
    return at == text_size;
}

// Whether `usda_text` differs from what the peer file holds, compared as
// bytes (holds_text): the file may hold anything, text in another encoding
// or no text at all, and is then replaced as any other content is. Only a
// file of the peer's own standing at the name is read: what a link there
// names, a FIFO or a device may be anyone's, and may keep a read waiting
// for ever; the import puts a file of its own in their place, whatever they
// hold. It is opened without following a link or waiting, and looked at
// again once open, should another have been put there meanwhile.
bool content_changes(const py::object& target, const py::str& usda_text) {
    py::object os = qv::import("os");
    const auto regular = [](const py::object& status) {
        return truthy(qv::import("stat").attr("S_ISREG")(status.attr("st_mode")));
    };
    int flags = os.attr("O_RDONLY").cast<int>();
    for (const char* flag : {"O_NOFOLLOW", "O_NONBLOCK"})
        if (py::hasattr(os, flag)) flags |= os.attr(flag).cast<int>();
    py::object descriptor;
    try {
        if (!regular(os.attr("lstat")(target))) return true;
        descriptor = os.attr("open")(target, flags);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return true;
        if (e.matches(PyExc_OSError) && e.value().attr("errno").equal(qv::import("errno").attr("ELOOP"))) return true;
        throw;
    }
    // The file object closes the descriptor.
    py::object file = qv::import("builtins").attr("open")(descriptor, "rb");
    bool changed = true;
    try {
        if (regular(os.attr("fstat")(descriptor))) changed = !holds_text(file.attr("read")(), usda_text);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return changed;
}

void write_peer_file(const py::object& target, const py::str& usda_text) {
    // The host's text mode: each LF becomes the platform's line separator.
    py::object linesep = qv::import("os").attr("linesep");
    py::object bytes = usda_text.attr("replace")("\n", linesep).attr("encode")("utf-8");
    // A file of its own takes the name: a link there (planted, it may be, in
    // a shared folder) is replaced, and the file it names is left alone.
    qv::write_file_atomic(qv::fs_encode(target), bytes.cast<std::string>());
    // A stage in this process that already holds the peer layer must see the new text.
    py::object open_layer = sdf().attr("Layer").attr("Find")(py::str(target));
    if (!open_layer.is_none()) open_layer.attr("Reload")(true);
}

// The peer file an import is about to write, and the layer of that file
// that may be open in this process (the write reloads it): both are put back
// as they were when the import fails after all.
class PeerFileUndo {
public:
    explicit PeerFileUndo(const py::object& target)
        : kept_(target, qv::KeptFile::Save::replaces_file, qv::KeptFile::Links::kept) {
        py::object open_layer = sdf().attr("Layer").attr("Find")(py::str(target));
        if (!open_layer.is_none()) open_layer_.emplace(open_layer);
    }

    // Called with the failure on its way out: only an interrupt, kept by
    // `cleanup`, may replace it.
    void put_back(qv::Cleanup& cleanup) noexcept {
        const bool file_kept = kept_.put_back(cleanup);
        if (open_layer_) open_layer_->put_back(cleanup, file_kept);
    }

private:
    qv::KeptFile kept_;
    std::optional<qv::LayerUndo> open_layer_;
};

bool import_layer_weaker(qv::Hint<"str | os.PathLike[str]"> usda_path, qv::Hint<"str"> name,
                         qv::Hint<"str"> usda_text) {
    qv::require(name, qv::Kind::Str, "name");
    qv::require(usda_text, qv::Kind::Str, "usda_text");
    const py::str root_path = path_text(usda_path);
    if (!is_regular_file(root_path)) return false;

    const py::str safe_name = safe_peer_name(py::reinterpret_borrow<py::str>(name));
    // A peer must never stand in for one of the product's own layers: the
    // lookup by stem would then send the product's results into it.
    if (is_own_layer_name(safe_name.cast<std::string>())) return false;
    const py::str text = py::reinterpret_borrow<py::str>(usda_text);
    if (!is_plain_layer_text(text)) return false;

    const std::string relative = "layers/imported/" + safe_name.cast<std::string>() + ".usda";
    py::object product_dir =
        qv::import("pathlib").attr("Path")(qv::import("os.path").attr("abspath")(root_path)).attr("parent");
    py::object target = product_dir.attr("joinpath")(relative);
    // The folders stay once made: a failed import must not take them from
    // another import into this product that is about to write into them.
    target.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    // A failed import takes back the file it made and puts back what it
    // replaced, unless the root's file lists the peer already: then the
    // import stands, and an interrupt that came as the root was read back
    // goes on to the caller.
    std::optional<PeerFileUndo> undo;
    bool listed = false;
    try {
        undo.emplace(target);
        const bool changed = content_changes(target, text);
        write_peer_file(target, text);

        py::object root = sdf().attr("Layer").attr("FindOrOpen")(root_path);
        if (root.is_none()) return changed;
        py::list sublayers(root.attr("subLayerPaths"));
        for (py::handle entry : sublayers)
            if (entry.cast<std::string>() == relative) return changed;
        // Last is weakest: the product's own values keep winning.
        sublayers.append(py::str(relative));
        save_sublayers(root, sublayers, &listed);
        return true;
    } catch (...) {
        qv::Cleanup cleanup;
        if (undo && !listed) undo->put_back(cleanup);
        cleanup.rethrow();
    }
}

// An entry's identity: its first run pin field, else its timestamp field.
// Cut by str's own split: an entry is what str() of the caller's item gave,
// which may be a str subclass whose own split() hands back anything.
py::str entry_identity(const py::str& entry) {
    const py::str bar("|"), run_pin("run=");
    const py::list pieces = qv::steal(PyUnicode_Split(entry.ptr(), bar.ptr(), -1));
    for (py::handle piece : pieces) {
        const Py_ssize_t pinned = PyUnicode_Tailmatch(piece.ptr(), run_pin.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (pinned < 0) throw py::error_already_set();
        if (pinned == 1) return py::reinterpret_borrow<py::str>(piece);
    }
    return py::reinterpret_borrow<py::str>(pieces[0]);
}

py::int_ import_history_entries(qv::Hint<"str | os.PathLike[str]"> usda_path, qv::Hint<"list[Any]"> raw_entries) {
    qv::require(raw_entries, qv::Kind::List, "raw_entries");
    const py::str root_path = path_text(usda_path);
    if (!is_regular_file(root_path) || py::len(raw_entries) == 0) return py::int_(0);
    py::object root = sdf().attr("Layer").attr("FindOrOpen")(root_path);
    if (root.is_none()) return py::int_(0);

    py::object stage = open_stage(root_path);
    py::object prim_path = py::none();
    py::object prototype = py::none();
    if (!stage.is_none()) {
        py::object prim = stage.attr("GetDefaultPrim")();
        if (prim.attr("IsValid")().cast<bool>()) prim_path = prim.attr("GetPath")();
        prototype = find_layer(stage, "prototype");
    }
    py::object target = prototype.is_none() ? root : prototype;
    if (prim_path.is_none()) return py::int_(0);
    py::object prim_spec = target.attr("GetPrimAtPath")(prim_path);
    if (prim_spec.is_none()) return py::int_(0);

    py::list entries = string_list_default(prim_spec, "resultsHistory");
    py::set known;
    for (py::handle entry : entries) known.add(entry_identity(py::reinterpret_borrow<py::str>(entry)));
    int added = 0;
    for (py::handle item : qv::elements(raw_entries)) {
        py::str entry(item);
        if (py::len(entry) == 0) continue;
        py::str identity = entry_identity(entry);
        if (known.contains(identity)) continue;
        entries.append(entry);
        known.add(identity);
        ++added;
    }
    if (added == 0) return py::int_(0);

    results::SpecEdits edits(prim_spec);
    edits.set("resultsHistory", sdf().attr("ValueTypeNames").attr("StringArray"), entries);
    edits.commit(target);
    save_layer(root);
    return py::int_(added);
}

}  // namespace

void register_peers(py::module_& m) {
    m.def("import_layer_weaker", &import_layer_weaker, py::arg("usda_path"), py::arg("name"), py::arg("usda_text"),
          "Store a peer's layer text as layers/imported/<safe name>.usda and list it as the weakest sublayer. "
          "True when the file or the sublayer list changed.", qv::writer_guard);
    m.def("import_history_entries", &import_history_entries, py::arg("usda_path"), py::arg("raw_entries"),
          "Append the peer's resultsHistory entries whose run pin (else timestamp) the product does not hold. "
          "Returns the number appended.", qv::writer_guard);
}

}  // namespace twinbook
