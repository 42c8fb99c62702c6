#include "layer_update.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qv/cleanup.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/interp.hpp"
#include "qv/recursion.hpp"

namespace qv::detail {

namespace {

// Thrown inside an update: what the copy holds cannot be trusted.
struct Untrusted {};

py::object sdf() { return import("pxr.Sdf"); }

bool equal(py::handle a, py::handle b) {
    const int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

// ---- values compared as the same bits ----

// A buffer of `value` (a numeric array), or none.
class Buffer {
public:
    explicit Buffer(py::handle value) {
        if (!PyObject_CheckBuffer(value.ptr())) return;
        if (PyObject_GetBuffer(value.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return;
        }
        held_ = true;
    }
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    bool held() const { return held_; }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    bool same_bits_as(const Buffer& other) const {
        if (!held_ || !other.held_) return false;
        const Py_buffer &a = view_, &b = other.view_;
        if (a.len != b.len || a.itemsize != b.itemsize || a.ndim != b.ndim) return false;
        if (std::strcmp(a.format ? a.format : "B", b.format ? b.format : "B") != 0) return false;
        for (int axis = 0; axis < a.ndim; ++axis)
            if (a.shape[axis] != b.shape[axis]) return false;
        if (!PyBuffer_IsContiguous(&a, 'C') || !PyBuffer_IsContiguous(&b, 'C')) return false;
        return a.len == 0 || std::memcmp(a.buf, b.buf, static_cast<std::size_t>(a.len)) == 0;
    }

    // Whether a floating-point element (of any width) is NaN.
    bool holds_nan() const {
        if (!held_ || !view_.format || !PyBuffer_IsContiguous(&view_, 'C')) return false;
        const char* format = view_.format;
        if (*format == '<' || *format == '>' || *format == '=' || *format == '@' || *format == '!') ++format;
        const auto* bytes = static_cast<const unsigned char*>(view_.buf);
        const std::size_t count = static_cast<std::size_t>(view_.len);
        if (std::strcmp(format, "d") == 0) return any_nan<double>(bytes, count);
        if (std::strcmp(format, "f") == 0) return any_nan<float>(bytes, count);
        if (std::strcmp(format, "e") == 0) {
            for (std::size_t at = 0; at + 1 < count; at += 2) {
                std::uint16_t half = 0;
                std::memcpy(&half, bytes + at, 2);
                if ((half & 0x7c00u) == 0x7c00u && (half & 0x03ffu) != 0) return true;
            }
        }
        return false;
    }

private:
    template <class Real>
    static bool any_nan(const unsigned char* bytes, std::size_t count) {
        for (std::size_t at = 0; at + sizeof(Real) <= count; at += sizeof(Real)) {
            Real value;
            std::memcpy(&value, bytes + at, sizeof value);
            if (value != value) return true;
        }
        return false;
    }

    Py_buffer view_{};
    bool held_ = false;
};

bool same_value(py::handle a, py::handle b);

// Dictionaries (metadata, time samples): the same keys, each with the same value.
bool same_items(py::handle a, py::handle b) {
    if (PyDict_GET_SIZE(a.ptr()) != PyDict_GET_SIZE(b.ptr())) return false;
    const py::object items = steal(PyDict_Items(a.ptr()));  // a snapshot: comparing may run code
    for (py::handle item : items) {
        PyObject* theirs = nullptr;
        if (PyDict_GetItemRef(b.ptr(), PyTuple_GET_ITEM(item.ptr(), 0), &theirs) < 0) throw py::error_already_set();
        if (!theirs) return false;
        const py::object held = py::reinterpret_steal<py::object>(theirs);
        if (!same_value(PyTuple_GET_ITEM(item.ptr(), 1), held)) return false;
    }
    return true;
}

bool same_elements(py::handle a, py::handle b) {
    const py::object mine = steal(PySequence_List(a.ptr())), theirs = steal(PySequence_List(b.ptr()));
    const Py_ssize_t size = PyList_GET_SIZE(mine.ptr());
    if (size != PyList_GET_SIZE(theirs.ptr())) return false;
    for (Py_ssize_t at = 0; at < size; ++at)
        if (!same_value(PyList_GET_ITEM(mine.ptr(), at), PyList_GET_ITEM(theirs.ptr(), at))) return false;
    return true;
}

// The numbers of a value that has no buffer of its own: a quaternion's
// parts, a time code's number; none for any other.
py::object numeric_parts(py::handle value) {
    if (PyObject_HasAttrString(value.ptr(), "real") && PyObject_HasAttrString(value.ptr(), "imaginary"))
        return py::make_tuple(value.attr("real"), value.attr("imaginary"));
    if (PyObject_HasAttrString(value.ptr(), "__float__")) return py::make_tuple(steal(PyNumber_Float(value.ptr())));
    return py::none();
}

// The same value, as OpenUSD's == tells it, or the same bits where == says
// no (NaN is never equal to itself): values of one type that are equal, or
// floats, numeric arrays, quaternions, time codes, dictionaries and lists
// that hold the same bits.
bool same_value(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) return true;
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    if (equal(a, b)) return true;
    if (PyFloat_CheckExact(a.ptr())) {
        const double x = PyFloat_AS_DOUBLE(a.ptr()), y = PyFloat_AS_DOUBLE(b.ptr());
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    const RecursionGuard level(" while comparing layer values");
    if (PyDict_CheckExact(a.ptr())) return same_items(a, b);
    if (PyList_CheckExact(a.ptr()) || PyTuple_CheckExact(a.ptr())) return same_elements(a, b);
    const Buffer mine(a), theirs(b);
    if (mine.held() || theirs.held()) return mine.same_bits_as(theirs);
    const py::object my_parts = numeric_parts(a), their_parts = numeric_parts(b);
    return !my_parts.is_none() && !their_parts.is_none() && same_elements(my_parts, their_parts);
}

// ---- the namespace of a layer ----

enum class Kind { prims, properties, variant_sets, variants };

// A call through the interpreter's fastest door: no tuple, no bound method.
template <class... Args>
py::object call(const py::object& function, const Args&... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(function.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// OpenUSD's functions that a walk calls for every spec, looked up once, in
// their unbound form (the object they work on comes first), and the names
// of the fields it reads.
struct Api {
    py::object get_object, get_info, has_info, list_info_keys, append_child, append_property, root;
    py::str prim_children{"primChildren"}, properties{"properties"}, variant_set_children{"variantSetChildren"},
        variant_children{"variantChildren"}, default_value{"default"}, time_samples{"timeSamples"},
        connection_children{"connectionChildren"}, target_children{"targetChildren"};

    Api() {
        const py::object module = sdf();
        get_object = module.attr("Layer").attr("GetObjectAtPath");
        get_info = module.attr("Spec").attr("GetInfo");
        has_info = module.attr("Spec").attr("HasInfo");
        list_info_keys = module.attr("Spec").attr("ListInfoKeys");
        append_child = module.attr("Path").attr("AppendChild");
        append_property = module.attr("Path").attr("AppendProperty");
        root = module.attr("Path").attr("absoluteRootPath");
    }

    const py::str& field_of(Kind kind) const {
        switch (kind) {
            case Kind::prims: return prim_children;
            case Kind::properties: return properties;
            case Kind::variant_sets: return variant_set_children;
            case Kind::variants: break;
        }
        return variant_children;
    }

    // The children of one kind that a spec lists, in its order (a list of its own).
    py::list names(py::handle spec, Kind kind) const {
        py::object listed = call(get_info, spec, field_of(kind));
        if (PyList_CheckExact(listed.ptr())) return py::reinterpret_steal<py::list>(listed.release());
        return steal(PySequence_List(listed.ptr()));
    }

    // The path of the child `name` below `parent`.
    py::object child_path(Kind kind, const py::object& parent, py::handle name) const {
        switch (kind) {
            case Kind::prims: return call(append_child, parent, name);
            case Kind::properties: return call(append_property, parent, name);
            case Kind::variant_sets: return parent.attr("AppendVariantSelection")(name, "");
            case Kind::variants: break;
        }
        const py::tuple selection(parent.attr("GetVariantSelection")());
        return parent.attr("GetParentPath")().attr("AppendVariantSelection")(selection[0], name);
    }

    py::object spec_at(const py::object& layer, py::handle path) const { return call(get_object, layer, path); }
    py::object info(py::handle spec, const py::str& field) const { return call(get_info, spec, field); }
    bool has(py::handle spec, const py::str& field) const { return truthy(call(has_info, spec, field)); }
    // The fields a spec holds, but for its children.
    py::object keys(py::handle spec) const { return call(list_info_keys, spec); }
};

// OpenUSD's classes of what a layer's namespace holds, by kind.
struct SpecTypes {
    py::object prim, pseudo_root, attribute, relationship, variant_set, variant;

    SpecTypes() {
        const py::object module = sdf();
        prim = module.attr("PrimSpec");
        pseudo_root = module.attr("PseudoRootSpec");
        attribute = module.attr("AttributeSpec");
        relationship = module.attr("RelationshipSpec");
        variant_set = module.attr("VariantSetSpec");
        variant = module.attr("VariantSpec");
    }

    static bool is(py::handle spec, const py::object& type) {
        return reinterpret_cast<PyObject*>(Py_TYPE(spec.ptr())) == type.ptr();
    }

    // Whether `spec` is a child of that kind; None (no spec) is not.
    bool fits(py::handle spec, Kind kind) const {
        switch (kind) {
            case Kind::prims: return is(spec, prim);
            case Kind::properties: return is(spec, attribute) || is(spec, relationship);
            case Kind::variant_sets: return is(spec, variant_set);
            case Kind::variants: return is(spec, variant);
        }
        return false;
    }

    // What holds a prim's fields and children at a path: the prim spec, or
    // a variant's own prim spec.
    py::object holder(const py::object& spec) const { return is(spec, variant) ? spec.attr("primSpec") : spec; }
};

// Where each name of `listed` stands in it.
py::dict positions(const py::list& listed) {
    py::dict at;
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(listed.ptr()); ++index)
        at[PyList_GET_ITEM(listed.ptr(), index)] = py::int_(index);
    return at;
}

// Above this many children of one kind, a spec is not handed to
// Sdf.CopySpec with its children: it looks up every child it keeps in the
// list of all of them, a cost that grows with the square of their number.
constexpr Py_ssize_t kChildrenInOneCopy = 512;

constexpr unsigned kVisitsBetweenSignalChecks = 1024;

// Variant sets and variants have no move in OpenUSD: those out of place are
// removed and made again, and every removal costs as much as their siblings
// are many. Up to this many removals among one parent's children are made
// one by one; beyond it, what holds them is made again whole (the cost of a
// removal, times this, is about that of making a spec again).
constexpr std::size_t kRemovalsInPlace = 256;

// Where a value holds NaN, which never compares equal to itself: in a
// numeric array, whose Python type names its element type, or as a single
// number (a float, a time code, a quaternion's part), whose Python form does
// not tell float from double.
struct NanIn {
    bool arrays = false;
    bool numbers = false;

    bool any() const { return arrays || numbers; }
};

void find_nan(py::handle value, NanIn& found) {
    if (PyFloat_CheckExact(value.ptr())) {
        const double number = PyFloat_AS_DOUBLE(value.ptr());
        if (number != number) found.numbers = true;
        return;
    }
    if (PyLong_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr()) || PyBool_Check(value.ptr()) ||
        value.is_none())
        return;
    const RecursionGuard level(" while looking over layer values");
    if (PyDict_CheckExact(value.ptr())) {
        const py::object items = steal(PyDict_Values(value.ptr()));  // a snapshot: looking may run code
        for (py::handle each : items) find_nan(each, found);
        return;
    }
    if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) {
        const py::object items = steal(PySequence_List(value.ptr()));
        for (py::handle each : items) find_nan(each, found);
        return;
    }
    const Buffer buffer(value);
    if (buffer.held()) {
        if (buffer.holds_nan()) found.arrays = true;
        return;
    }
    // Time codes and quaternions: numbers with no buffer of their own.
    const py::object parts = numeric_parts(value);
    if (parts.is_none()) return;
    NanIn inner;
    find_nan(parts, inner);
    if (inner.any()) found.numbers = true;
}

NanIn nan_in(py::handle value) {
    NanIn found;
    find_nan(value, found);
    return found;
}

// Fields whose values never hold a number that may be NaN: names, tokens,
// paths, list edits, flags, layer offsets (which have no Python form).
const std::vector<std::string>& fields_without_numbers() {
    static const std::vector<std::string> names{
        "active", "allowedTokens", "apiSchemas", "colorSpace", "comment", "connectionPaths", "custom",
        "defaultPrim", "displayGroup", "displayName", "displayUnit", "documentation", "expressionVariables",
        "hasOwnedSubLayers", "hidden", "inheritPaths", "instanceable", "kind", "owner", "payload", "permission",
        "prefix", "prefixSubstitutions", "primOrder", "propertyOrder", "references", "relocates",
        "layerRelocates", "sessionOwner", "specializes", "specifier", "subLayerOffsets", "subLayers", "suffix",
        "suffixSubstitutions", "symmetricPeer", "symmetryFunction", "targetPaths", "typeName", "variability",
        "variantSelection", "variantSetNames"};
    return names;
}

// How many specs a crate file says it holds: the count that opens its table
// of specs. The file begins with its magic, its version and where its table
// of contents lies; that table lists its sections, each by a name of 16
// bytes, where it starts and its size. None where the file does not hold
// together that far. Relationship targets and attribute connections are
// not among them: a crate file keeps them in their property's list only.
// `crate` tells whether the file begins as a crate file at all.
std::optional<std::uint64_t> crate_spec_count(const std::string& path, bool* crate = nullptr) {
    if (crate) *crate = false;
    static_assert(std::endian::native == std::endian::little, "crate files are little-endian");
    std::ifstream file(std::filesystem::path(path), std::ios::binary);
    if (!file) return std::nullopt;
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    if (end < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(end);
    const auto read_at = [&](std::uint64_t at, void* into, std::size_t length) {
        if (at > size || length > size - at) return false;
        file.seekg(static_cast<std::streamoff>(at));
        file.read(static_cast<char*>(into), static_cast<std::streamsize>(length));
        return static_cast<bool>(file);
    };
    char magic[8];
    std::uint64_t contents = 0, sections = 0;
    if (!read_at(0, magic, sizeof magic) || std::memcmp(magic, "PXR-USDC", sizeof magic) != 0) return std::nullopt;
    if (crate) *crate = true;
    if (!read_at(16, &contents, sizeof contents) || !read_at(contents, &sections, sizeof sections) || sections > 64)
        return std::nullopt;
    for (std::uint64_t at = 0; at < sections; ++at) {
        struct {
            char name[16];
            std::uint64_t start, size;
        } section{};
        static_assert(sizeof section == 32);
        if (!read_at(contents + 8 + 32 * at, &section, sizeof section)) return std::nullopt;
        if (std::string_view(section.name, strnlen(section.name, sizeof section.name)) != "SPECS") continue;
        std::uint64_t specs = 0;
        if (!read_at(section.start, &specs, sizeof specs)) return std::nullopt;
        return specs;
    }
    return std::nullopt;
}

// Counts the specs a layer's traversal reaches, but for relationship
// targets and attribute connections: what the layer's crate file counts,
// when the file lists every spec it holds.
class SpecCounter {
public:
    SpecCounter() : is_target_(sdf().attr("Path").attr("IsTargetPath")) {}

    // Counts what OpenUSD's own traversal of `layer` reaches; false where
    // the traversal fails (a spec of a kind it does not know).
    bool traverse(const py::object& layer, const py::object& root) {
        try {
            layer.attr("Traverse")(root, callback());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failed_ = true;
        }
        return !failed_;
    }

    // Whether the file at `path` holds just the specs counted: a crate file
    // that counts as many, or, unless `crate_only`, a file of another form
    // (text lists every spec it holds).
    bool lists_all_of(const std::string& path, bool crate_only) const {
        if (failed_) return false;
        bool crate = false;
        const std::optional<std::uint64_t> held = crate_spec_count(path, &crate);
        if (!crate) return !crate_only;
        return held && *held == count_;
    }

private:
    // The callable to hand to Layer.Traverse; it runs no Python code of anyone's.
    py::object callback() {
        return py::cpp_function(
            [this](py::handle path) {
                if (failed_) return;
                try {
                    PyObject* argv[] = {path.ptr()};
                    const py::object target = steal(PyObject_Vectorcall(is_target_.ptr(), argv, 1, nullptr));
                    if (!truthy(target)) ++count_;
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    failed_ = true;
                }
            },
            exit_guard);
    }

    py::object is_target_;
    std::uint64_t count_ = 0;
    bool failed_ = false;
};

// How to check the copy against the layer, and make it hold what the layer
// holds, in two passes. The first walks the namespace: the children of each
// prim, variant set and variant are reconciled (so both list the same
// children, of the same kinds, in the same order), and each spec is marked
// as to how its fields may be copied. The second copies the fields: a
// subtree where nothing stands in the way goes to Sdf.CopySpec whole, in one
// call that compares every value exactly and sets only what differs; a spec
// with very many children, or with a value that holds NaN the same bit for
// bit, is copied on its own, by Sdf.CopySpec with callbacks of ours that
// keep its children out and leave that value alone.
class Update {
public:
    Update(py::handle copy, py::handle layer)
        : copy_(py::reinterpret_borrow<py::object>(copy)), layer_(py::reinterpret_borrow<py::object>(layer)) {
        const py::object module = sdf();
        copy_spec_ = module.attr("CopySpec");
        all_children_ = py::slice(py::none(), py::none(), py::none());
        for (const std::string& name : fields_without_numbers()) without_numbers_.add(py::str(name));
        // OpenUSD calls these for every field and every kind of children of
        // a spec it copies with them; they run no Python code of anyone's.
        should_copy_value_ =
            py::cpp_function([this](py::args args) { return should_copy_value(args); }, exit_guard);
        children_but_properties_ =
            py::cpp_function([this](py::args args) { return should_copy_children(args, false); }, exit_guard);
        children_with_properties_ =
            py::cpp_function([this](py::args args) { return should_copy_children(args, true); }, exit_guard);
    }

    void run() {
        look_over_copy();
        reconcile_namespace();
        make_again_whole();
        copy_values();
    }

private:
    // The specs at one path, in the layer and in the copy.
    struct Pair {
        py::object path, mine, theirs;
    };

    // A prim, variant, the layer's root, or a variant set, as the first pass
    // leaves it for the second.
    struct Node {
        py::object path;
        bool variant_set = false;
        bool alone = true;             // its own fields and properties may go to CopySpec as they are
        bool whole = true;             // and so may everything below it
        bool many_properties = false;  // its properties are copied one call each
        bool made_again = false;       // a whole copy of the layer's, made after the walk
        std::vector<std::size_t> children;
        std::vector<py::object> properties;  // where `many_properties`
    };

    // ---- first pass ----

    // OpenUSD reads a spec of a kind it does not know (a damaged file) by
    // indexing a table with it, and a process that asks for that spec goes
    // down; its own traversal of a layer reports such specs as errors. So the
    // copy is traversed once, and no spec of it is asked for before. The
    // traversal reaches only the specs their parents list; the file counts
    // every spec it holds. Where the two differ, the file holds a spec it
    // does not list (another process left it consistent only in part),
    // which a save would keep, wherever it stands.
    void look_over_copy() {
        SpecCounter counter;
        if (!counter.traverse(copy_, api_.root) || !counter.lists_all_of(fs_encode(copy_.attr("realPath")), true))
            throw Untrusted{};
    }

    void reconcile_namespace() {
        std::vector<std::pair<std::size_t, Pair>> waiting;
        nodes_.push_back({api_.root});
        waiting.emplace_back(0, Pair{nodes_[0].path, layer_.attr("pseudoRoot"), copy_.attr("pseudoRoot")});
        unsigned visits = 0;
        while (!waiting.empty()) {
            auto [node, pair] = std::move(waiting.back());
            waiting.pop_back();
            visit_holder(node, pair, waiting);
            if (++visits % kVisitsBetweenSignalChecks == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }

    std::size_t add_node(std::size_t parent, const py::object& path, bool variant_set) {
        nodes_.push_back({path, variant_set});
        nodes_[parent].children.push_back(nodes_.size() - 1);
        return nodes_.size() - 1;
    }

    // A prim, a variant or the layer's root.
    void visit_holder(std::size_t node, const Pair& pair, std::vector<std::pair<std::size_t, Pair>>& waiting) {
        const py::object mine = types_.holder(pair.mine), theirs = types_.holder(pair.theirs);
        const bool root = SpecTypes::is(pair.mine, types_.pseudo_root);
        std::vector<VariantSet> sets;
        if (!root && !reconcile_variant_sets(pair, mine, theirs, sets)) {
            // Its variant sets take more removals than a whole copy costs:
            // it is made again whole, with its siblings, once the walk is done.
            nodes_[node].made_again = true;
            made_again_.push_back(pair.path);
            return;
        }
        bool alone = settle_fields(pair.path, mine, theirs);
        Children prims = reconcile(Kind::prims, pair.path, mine, theirs);
        alone = alone && !prims.many();
        if (!root) {
            Children properties = reconcile(Kind::properties, pair.path, mine, theirs);
            alone = alone && !properties.many();
            for (const Pair& property : properties.both) {
                bool listing = false;
                if (!settle_fields(property.path, property.mine, property.theirs, &listing)) alone = false;
                if (listing) settle_targets(property);
                if (properties.many()) nodes_[node].properties.push_back(property.path);
            }
            nodes_[node].many_properties = properties.many();
            for (const VariantSet& set : sets) alone = alone && !set.many;
        }
        nodes_[node].alone = alone;
        for (Pair& prim : prims.both) {
            const std::size_t child = add_node(node, prim.path, false);
            waiting.emplace_back(child, std::move(prim));
        }
        for (VariantSet& set : sets) {
            const std::size_t set_node = add_node(node, set.path, true);
            nodes_[set_node].alone = !set.many;
            for (Pair& variant : set.variants) {
                const std::size_t child = add_node(set_node, variant.path, false);
                waiting.emplace_back(child, std::move(variant));
            }
        }
    }

    // The fields of a spec both hold whose values hold NaN, the same bits in
    // both: OpenUSD compares values with ==, which NaN never passes, and
    // would write them again. They are marked to be left alone; false where
    // any is. `listing`, where given, tells whether the layer's spec edits a
    // list of targets or connections.
    bool settle_fields(const py::object& path, const py::object& mine, const py::object& theirs,
                       bool* listing = nullptr) {
        bool plain = true;
        const py::object keys = api_.keys(mine);
        for (py::handle key : keys) {
            const int skip = PySet_Contains(without_numbers_.ptr(), key.ptr());
            if (skip < 0) throw py::error_already_set();
            if (skip) {
                if (listing && (equal(key, target_paths_) || equal(key, connection_paths_))) *listing = true;
                continue;
            }
            const py::str field = py::reinterpret_borrow<py::str>(key);
            const py::object value = api_.info(mine, field);
            const NanIn nan = nan_in(value);
            if (!nan.any() || !api_.has(theirs, field)) continue;
            if (!same_value(value, api_.info(theirs, field))) continue;
            // A number's Python form does not tell float from double: its
            // text, written by OpenUSD from each layer, does.
            if (nan.numbers && !same_field_text(path, field)) continue;
            untouched_.add(py::make_tuple(path, field));
            plain = false;
        }
        return plain;
    }

    // Whether one field, as OpenUSD writes it as text, is the same in both:
    // each layer's field alone is copied by OpenUSD (which keeps its type)
    // onto a scratch layer, and written.
    bool same_field_text(const py::object& path, const py::str& field) {
        static const char* const required[] = {"specifier", "typeName", "variability", "custom"};
        const auto text_of = [&](const py::object& from) {
            const py::object module = sdf();
            py::object scratch = module.attr("Layer").attr("CreateAnonymous")(".usda");
            if (!path.equal(api_.root)) module.attr("CreatePrimInLayer")(scratch, path.attr("GetPrimPath")());
            const py::cpp_function only_this(
                [field](py::args args) {
                    const py::handle asked = args[1];
                    if (asked.equal(field)) return true;
                    for (const char* name : required)
                        if (asked.equal(py::str(name))) return true;
                    return false;
                },
                exit_guard);
            const py::cpp_function no_children([](py::args) { return false; }, exit_guard);
            if (!truthy(copy_spec_(from, path, scratch, path, only_this, no_children))) throw Untrusted{};
            return scratch.attr("ExportToString")();
        };
        return equal(text_of(layer_), text_of(copy_));
    }

    // Targets or connections of a property both hold, where the layer's
    // edits a list of them. OpenUSD's copy keeps the specs the copy holds in
    // its order and adds the layer's new ones after them (and where the
    // layer's lists none, removes them all); where that is not the layer's
    // order, the copy's are taken out through its list editor (the
    // property's values stay where they lie), to be made again in the
    // layer's order.
    void settle_targets(const Pair& property) {
        const bool attribute = SpecTypes::is(property.mine, types_.attribute);
        const py::str& below = attribute ? api_.connection_children : api_.target_children;
        if (!api_.has(property.theirs, below)) return;
        const bool mine_has = api_.has(property.mine, below);
        const py::list theirs = steal(PySequence_List(api_.info(property.theirs, below).ptr()));
        const py::list mine = mine_has ? steal(PySequence_List(api_.info(property.mine, below).ptr())) : py::list();
        if (equal(mine, theirs)) return;
        const py::set wanted(mine), held(theirs);
        py::list left;  // what OpenUSD's copy would leave
        for (py::handle target : theirs)
            if (wanted.contains(target)) left.append(target);
        for (py::handle target : mine)
            if (!held.contains(target)) left.append(target);
        if (equal(left, mine)) return;
        property.theirs.attr(attribute ? "connectionPathList" : "targetPathList").attr("ClearEdits")();
        if (api_.has(property.theirs, below)) throw Untrusted{};
    }

    // A spec's children of one kind once reconciled: their number, and the
    // pairs of those that both held already, whose own content is yet to be
    // brought up to date (a child made here is a whole copy of the layer's).
    struct Children {
        Py_ssize_t listed = 0;
        std::vector<Pair> both;

        bool many() const { return listed > kChildrenInOneCopy; }
    };

    // What the copy lists of a spec's children of one kind (`have`), checked:
    // each name once, each with a spec of that kind. The pairs of those the
    // layer lists too (`want`), of the same kind, in the copy's order, and
    // where each stands in the layer's; whether the copy lists others.
    struct Listed {
        py::list want, have;
        std::vector<Pair> both;
        std::vector<py::object> names;  // of `both`
        std::vector<Py_ssize_t> order;
        bool others = false;
    };

    Listed listed(Kind kind, const py::object& path, py::list want, py::list have) {
        Listed found{std::move(want), std::move(have)};
        if (PyList_GET_SIZE(found.have.ptr()) == 0) return found;
        const py::dict position = positions(found.want);
        py::set seen;
        for (py::handle name : found.have) {
            if (seen.contains(name)) throw Untrusted{};  // listed twice
            seen.add(name);
            const py::object child = api_.child_path(kind, path, name);
            py::object their_child = api_.spec_at(copy_, child);
            if (!types_.fits(their_child, kind)) throw Untrusted{};
            PyObject* at = nullptr;
            if (PyDict_GetItemRef(position.ptr(), name.ptr(), &at) < 0) throw py::error_already_set();
            if (!at) {
                found.others = true;
                continue;
            }
            const Py_ssize_t index = PyLong_AsSsize_t(at);
            Py_DECREF(at);
            py::object my_child = api_.spec_at(layer_, child);
            if (Py_TYPE(my_child.ptr()) != Py_TYPE(their_child.ptr())) {
                found.others = true;  // an attribute now a relationship, or the other way
                continue;
            }
            found.order.push_back(index);
            found.names.push_back(py::reinterpret_borrow<py::object>(name));
            found.both.push_back({child, std::move(my_child), std::move(their_child)});
        }
        return found;
    }

    // Makes the copy's prims or properties those of the layer, in its order.
    // OpenUSD sets a spec's whole list of children at once, in time that
    // grows with their number: the children both hold keep their specs and
    // values, where they lie in the file, in the layer's order; the others
    // go; those the copy lacks are copied whole from the layer, and put in
    // their places the same way.
    Children reconcile(Kind kind, const py::object& path, const py::object& mine, const py::object& theirs) {
        Children children;
        std::vector<Pair>& both = children.both;
        const py::list want = api_.names(mine, kind), have = api_.names(theirs, kind);
        children.listed = PyList_GET_SIZE(want.ptr());
        if (equal(want, have) && same_kinds(kind, path, want, both)) return children;
        both.clear();

        Listed found = listed(kind, path, want, have);
        std::vector<py::object> slots(static_cast<std::size_t>(children.listed));
        bool in_order = !found.others;
        for (std::size_t at = 0; at < found.order.size(); ++at) {
            slots[static_cast<std::size_t>(found.order[at])] = found.both[at].theirs;
            if (at > 0 && found.order[at] < found.order[at - 1]) in_order = false;
        }
        if (!in_order) set_children(kind, theirs, slots);
        bool placed_last = true;  // every child copied now comes after every child kept
        bool copied = false;
        for (Py_ssize_t at = 0; at < children.listed; ++at) {
            py::object& slot = slots[static_cast<std::size_t>(at)];
            if (slot) {
                placed_last = placed_last && !copied;
                continue;
            }
            const py::object child = api_.child_path(kind, path, PyList_GET_ITEM(want.ptr(), at));
            copy_whole(child);  // made last among its siblings
            slot = api_.spec_at(copy_, child);
            copied = true;
        }
        if (!placed_last) set_children(kind, theirs, slots);
        if (!equal(want, api_.names(theirs, kind))) throw Untrusted{};
        both = std::move(found.both);
        return children;
    }

    // The copy's prims or properties of `holder` become `specs` (specs of
    // the copy; empty slots are left out), in that order: one list set by
    // OpenUSD, which removes the specs it no longer lists.
    void set_children(Kind kind, const py::object& holder, const std::vector<py::object>& specs) {
        py::list listed;
        for (const py::object& spec : specs)
            if (spec) listed.append(spec);
        const py::object children = holder.attr(kind == Kind::prims ? "nameChildren" : "properties");
        if (PyObject_SetItem(children.ptr(), all_children_.ptr(), listed.ptr()) != 0) throw py::error_already_set();
    }

    // Where the copy lists the layer's children: whether each is there, of
    // the same kind. `both` gets their pairs.
    bool same_kinds(Kind kind, const py::object& path, const py::list& want, std::vector<Pair>& both) {
        both.reserve(static_cast<std::size_t>(PyList_GET_SIZE(want.ptr())));
        for (py::handle name : want) {
            const py::object child = api_.child_path(kind, path, name);
            py::object their_child = api_.spec_at(copy_, child);
            if (!types_.fits(their_child, kind)) throw Untrusted{};
            py::object my_child = api_.spec_at(layer_, child);
            if (Py_TYPE(my_child.ptr()) != Py_TYPE(their_child.ptr())) return false;
            both.push_back({child, std::move(my_child), std::move(their_child)});
        }
        return true;
    }

    // ---- variant sets and variants ----

    // Variant sets and variants have no move, and no list of children that
    // may be set: the copy keeps those it lists in the layer's order up to
    // the first out of it, and from there on the layer's are made again, as
    // whole copies, in its order. What comes out of the copy for that, and
    // what stays in place.
    struct Remaking {
        Listed found;
        Py_ssize_t kept = 0;                  // the first `kept` the copy lists stay where they are
        std::vector<py::object> out;          // the names the copy loses: those it lists beyond, and those after `kept`
        std::size_t removals() const { return out.size(); }
    };

    Remaking plan_remaking(Kind kind, const py::object& path, const py::object& mine, const py::object& theirs) {
        Remaking plan{listed(kind, path, api_.names(mine, kind), api_.names(theirs, kind))};
        if (plan.found.order.empty() && !plan.found.others && PyList_GET_SIZE(plan.found.want.ptr()) == 0)
            return plan;
        const Listed& found = plan.found;
        Py_ssize_t& kept = plan.kept;
        while (kept < static_cast<Py_ssize_t>(found.order.size()) && found.order[kept] == kept) ++kept;
        py::set staying;
        for (Py_ssize_t at = 0; at < kept; ++at) staying.add(found.names[static_cast<std::size_t>(at)]);
        for (py::handle name : found.have)
            if (!staying.contains(name)) plan.out.push_back(py::reinterpret_borrow<py::object>(name));
        return plan;
    }

    // Carries out a plan: the children that do not stay are removed one by
    // one, and the layer's from the first that does not stay on are copied
    // whole, in its order.
    void remake(Kind kind, const py::object& path, const py::object& holder, const Remaking& plan) {
        if (plan.out.empty() && plan.kept == PyList_GET_SIZE(plan.found.want.ptr())) return;  // all in place
        for (const py::object& name : plan.out)
            remove(kind, holder, name, api_.spec_at(copy_, api_.child_path(kind, path, name)));
        const Py_ssize_t wanted = PyList_GET_SIZE(plan.found.want.ptr());
        for (Py_ssize_t at = plan.kept; at < wanted; ++at)
            copy_whole(api_.child_path(kind, path, PyList_GET_ITEM(plan.found.want.ptr(), at)));
        if (!equal(plan.found.want, api_.names(holder, kind))) throw Untrusted{};
    }

    // A variant set the copy keeps in place: its path, its variants that
    // stay in place, to be brought up to date, and whether they are many.
    struct VariantSet {
        py::object path;
        std::vector<Pair> variants;
        bool many = false;
    };

    // Makes the copy's variant sets of a prim or variant, and their
    // variants, those of the layer, in its order. A variant set whose
    // variants take more removals than kRemovalsInPlace is made again whole,
    // and so is every set after it. False where the sets take more removals
    // than that, for a prim: the prim is then to be made again whole, and
    // nothing was changed here.
    bool reconcile_variant_sets(const Pair& pair, const py::object& mine, const py::object& theirs,
                                std::vector<VariantSet>& sets) {
        Remaking plan = plan_remaking(Kind::variant_sets, pair.path, mine, theirs);
        std::vector<Remaking> variants;
        for (Py_ssize_t at = 0; at < plan.kept; ++at) {
            const Pair& set = plan.found.both[static_cast<std::size_t>(at)];
            Remaking inside = plan_remaking(Kind::variants, set.path, set.mine, set.theirs);
            if (inside.removals() > kRemovalsInPlace) {
                // This set and those after it are made again.
                for (Py_ssize_t after = at; after < plan.kept; ++after)
                    plan.out.push_back(plan.found.names[static_cast<std::size_t>(after)]);
                plan.kept = at;
                break;
            }
            variants.push_back(std::move(inside));
        }
        // A prim can be made again whole; a variant (sets inside a variant)
        // has no move either, and its sets are made again one by one.
        if (plan.removals() > kRemovalsInPlace && SpecTypes::is(pair.mine, types_.prim)) return false;
        remake(Kind::variant_sets, pair.path, theirs, plan);
        for (Py_ssize_t at = 0; at < plan.kept; ++at) {
            const Pair& set = plan.found.both[static_cast<std::size_t>(at)];
            Remaking& inside = variants[static_cast<std::size_t>(at)];
            remake(Kind::variants, set.path, set.theirs, inside);
            VariantSet kept{set.path, {}, PyList_GET_SIZE(inside.found.want.ptr()) > kChildrenInOneCopy};
            kept.variants.assign(std::make_move_iterator(inside.found.both.begin()),
                                 std::make_move_iterator(inside.found.both.begin() + inside.kept));
            sets.push_back(std::move(kept));
        }
        return true;
    }

    void remove(Kind kind, const py::object& holder, py::handle name, const py::object& child) {
        switch (kind) {
            case Kind::prims: holder.attr("nameChildren").attr("__delitem__")(name); break;
            case Kind::properties: holder.attr("RemoveProperty")(child); break;
            case Kind::variant_sets: holder.attr("variantSets").attr("__delitem__")(name); break;
            case Kind::variants: holder.attr("RemoveVariant")(child); break;
        }
    }

    // A child the copy lacks, copied whole from the layer: a new spec, last
    // among its siblings.
    void copy_whole(const py::object& path) {
        if (!truthy(copy_spec_(layer_, path, copy_, path))) throw Untrusted{};
    }

    // The prims whose variant sets took too many removals, made again whole
    // with one list set per parent: the parent's list drops them, each is
    // copied whole from the layer, and the list is set again in the layer's
    // order.
    void make_again_whole() {
        if (made_again_.empty()) return;
        py::dict by_parent;  // parent path: the names of its children made again
        for (const py::object& path : made_again_) {
            const py::object parent = path.attr("GetParentPath")();
            if (!by_parent.contains(parent)) by_parent[parent] = py::set();
            by_parent[parent].attr("add")(path.attr("name"));
        }
        for (py::handle item : steal(PyDict_Items(by_parent.ptr()))) {
            const py::object parent = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0));
            const py::set names = py::reinterpret_borrow<py::set>(PyTuple_GET_ITEM(item.ptr(), 1));
            const py::object theirs = types_.holder(api_.spec_at(copy_, parent));
            const py::object mine = types_.holder(api_.spec_at(layer_, parent));
            std::vector<py::object> specs;
            for (py::handle name : api_.names(theirs, Kind::prims))
                if (!names.contains(name)) specs.push_back(api_.spec_at(copy_, api_.child_path(Kind::prims, parent, name)));
            set_children(Kind::prims, theirs, specs);
            specs.clear();
            for (py::handle name : api_.names(mine, Kind::prims)) {
                const py::object child = api_.child_path(Kind::prims, parent, name);
                if (names.contains(name)) copy_whole(child);
                specs.push_back(api_.spec_at(copy_, child));
            }
            set_children(Kind::prims, theirs, specs);
            if (!equal(api_.names(mine, Kind::prims), api_.names(theirs, Kind::prims))) throw Untrusted{};
        }
    }

    // ---- second pass ----

    void copy_values() {
        for (std::size_t node = nodes_.size(); node-- > 0;) {  // children come after their parents
            Node& here = nodes_[node];
            here.whole = here.alone;
            for (const std::size_t child : here.children) here.whole = here.whole && nodes_[child].whole;
        }
        std::vector<std::size_t> waiting{0};
        unsigned visits = 0;
        while (!waiting.empty()) {
            const Node& here = nodes_[waiting.back()];
            waiting.pop_back();
            if (here.made_again) continue;  // the layer's own, copied whole
            if (here.whole) {
                copy_fields(here.path, py::none(), py::none());
            } else {
                // A variant set holds no fields of its own.
                if (!here.variant_set)
                    copy_fields(here.path, should_copy_value_,
                                here.many_properties ? children_but_properties_ : children_with_properties_);
                for (const py::object& property : here.properties)
                    copy_fields(property, should_copy_value_, children_but_properties_);
                waiting.insert(waiting.end(), here.children.begin(), here.children.end());
            }
            if (++visits % kVisitsBetweenSignalChecks == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }

    // The fields at `path`, copied by OpenUSD: it compares each
    // with the copy's and sets it where they differ, or removes it where the
    // layer has none. Without callbacks, everything below it too.
    void copy_fields(const py::object& path, const py::object& values, const py::object& children) {
        const py::object copied = values.is_none() ? copy_spec_(layer_, path, copy_, path)
                                                   : copy_spec_(layer_, path, copy_, path, values, children);
        if (held_) {
            const py::error_already_set held = std::move(*held_);
            held_.reset();
            throw held;
        }
        if (!truthy(copied) || callback_failed_) throw Untrusted{};
    }

    // Whether OpenUSD is to copy one field: every field but those marked in
    // the first pass, values that hold NaN the same bit for bit (NaN
    // compares unequal to itself, and the value would be written again).
    bool should_copy_value(const py::args& args) noexcept {
        return guarded([&] {
            // (spec type, field, source layer, source path, in source, copy, copy path, in copy)
            return py::len(untouched_) == 0 || !untouched_.contains(py::make_tuple(args[3], args[1]));
        });
    }

    // Prims, variant sets and variants are reconciled here, and copied each
    // on its own; properties with their prim where `with_properties`; what
    // lies below a property (targets, connections) is OpenUSD's to copy.
    bool should_copy_children(const py::args& args, bool with_properties) noexcept {
        return guarded([&] {
            // (field, source layer, source path, in source, copy, copy path, in copy)
            const std::string field = utf8(args[0]);
            if (field == "primChildren" || field == "variantSetChildren" || field == "variantChildren") return false;
            return field != "properties" || with_properties;
        });
    }

    // Runs a callback's body: an error makes it answer "copy" and marks the
    // update as failed; an interrupt is held until OpenUSD returns.
    template <class Body>
    bool guarded(Body&& body) noexcept {
        try {
            return body();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception) && !held_) held_ = std::move(e);
            else callback_failed_ = true;
        } catch (...) {
            callback_failed_ = true;
        }
        return true;
    }

    py::object copy_, layer_;
    const Api api_;
    const SpecTypes types_;
    py::object copy_spec_, all_children_;
    py::object should_copy_value_, children_but_properties_, children_with_properties_;
    py::set without_numbers_;  // the names of fields_without_numbers()
    const py::str target_paths_{"targetPaths"}, connection_paths_{"connectionPaths"};
    std::vector<Node> nodes_;
    std::vector<py::object> made_again_;  // the paths of prims made again whole
    py::set untouched_;                   // (path, field) of values left alone
    std::optional<py::error_already_set> held_;
    bool callback_failed_ = false;
};

// ---- comparing two layers ----

class Comparison {
public:
    // `file`, where given, is the one `b` was read from.
    Comparison(py::handle a, py::handle b, std::string file = {})
        : a_(py::reinterpret_borrow<py::object>(a)), b_(py::reinterpret_borrow<py::object>(b)), file_(std::move(file)) {}

    // `b` may have been read from a file another process left damaged: it
    // is looked over by OpenUSD's own traversal before any spec of it is
    // asked for, and its file holds no spec beyond those it lists (see
    // Update::look_over_copy).
    bool same() {
        SpecCounter counter;
        if (!counter.traverse(b_, api_.root)) return false;
        if (!file_.empty() && !counter.lists_all_of(file_, false)) return false;
        std::vector<std::pair<py::object, bool>> waiting;  // a path, and whether it is a variant set's
        waiting.emplace_back(api_.root, false);
        unsigned visits = 0;
        while (!waiting.empty()) {
            const auto [path, variant_set] = std::move(waiting.back());
            waiting.pop_back();
            if (++visits % kVisitsBetweenSignalChecks == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
            const py::object mine = api_.spec_at(a_, path), theirs = api_.spec_at(b_, path);
            if (mine.is_none() || theirs.is_none() || Py_TYPE(mine.ptr()) != Py_TYPE(theirs.ptr())) return false;
            if (variant_set) {
                if (!children(Kind::variants, path, mine, theirs, waiting, false)) return false;
                continue;
            }
            if (!same_fields(mine, theirs)) return false;
            const py::object my_holder = types_.holder(mine), their_holder = types_.holder(theirs);
            if (!children(Kind::prims, path, my_holder, their_holder, waiting, false)) return false;
            if (SpecTypes::is(mine, types_.pseudo_root)) continue;
            if (!children(Kind::variant_sets, path, my_holder, their_holder, waiting, true)) return false;
            // In any order: text keeps none (OpenUSD writes properties by name).
            const py::list properties = api_.names(my_holder, Kind::properties);
            const py::list their_properties = api_.names(their_holder, Kind::properties);
            if (PyList_Sort(properties.ptr()) != 0 || PyList_Sort(their_properties.ptr()) != 0)
                throw py::error_already_set();
            if (!equal(properties, their_properties)) return false;
            for (py::handle name : properties)
                if (!same_property(api_.child_path(Kind::properties, path, name))) return false;
        }
        return true;
    }

private:
    bool children(Kind kind, const py::object& path, const py::object& mine, const py::object& theirs,
                  std::vector<std::pair<py::object, bool>>& waiting, bool variant_sets) {
        const py::list listed = api_.names(mine, kind);
        if (!equal(listed, api_.names(theirs, kind))) return false;
        for (py::handle name : listed) waiting.emplace_back(api_.child_path(kind, path, name), variant_sets);
        return true;
    }

    bool same_fields(const py::object& mine, const py::object& theirs) {
        const py::list keys = steal(PySequence_List(api_.keys(mine).ptr()));
        const py::list their_keys = steal(PySequence_List(api_.keys(theirs).ptr()));
        if (PyList_Sort(keys.ptr()) != 0 || PyList_Sort(their_keys.ptr()) != 0) throw py::error_already_set();
        if (!equal(keys, their_keys)) return false;
        for (py::handle key : keys) {
            // The layer's sublayer offsets have no Python form as a field;
            // the layer gives them as a list.
            if (SpecTypes::is(mine, types_.pseudo_root) && equal(key, sublayer_offsets_)) {
                const py::object offsets = steal(PySequence_List(a_.attr("subLayerOffsets").ptr()));
                if (!equal(offsets, steal(PySequence_List(b_.attr("subLayerOffsets").ptr())))) return false;
                continue;
            }
            if (!same_value(call(api_.get_info, mine, key), call(api_.get_info, theirs, key))) return false;
        }
        return true;
    }

    // A property, with the specs below it (targets, connections) as text:
    // they are rare, and their text says all they hold.
    bool same_property(const py::object& path) {
        const py::object mine = api_.spec_at(a_, path), theirs = api_.spec_at(b_, path);
        if (mine.is_none() || theirs.is_none() || Py_TYPE(mine.ptr()) != Py_TYPE(theirs.ptr())) return false;
        if (!same_fields(mine, theirs)) return false;
        for (const py::str* field : {&api_.connection_children, &api_.target_children}) {
            if (!api_.has(mine, *field) && !api_.has(theirs, *field)) continue;
            return equal(mine.attr("GetAsText")(), theirs.attr("GetAsText")());
        }
        return true;
    }

    py::object a_, b_;
    std::string file_;
    const Api api_;
    const SpecTypes types_;
    const py::str sublayer_offsets_{"subLayerOffsets"};
};

}  // namespace

void in_one_change_block(const std::function<void()>& step) {
    py::object block = sdf().attr("ChangeBlock")();
    block.attr("__enter__")();
    try {
        step();
    } catch (...) {
        Cleanup cleanup;
        cleanup.run("closing a change block after a failed edit",
                    [&] { block.attr("__exit__")(py::none(), py::none(), py::none()); });
        cleanup.rethrow();
    }
    block.attr("__exit__")(py::none(), py::none(), py::none());
}

bool bring_up_to_date(py::handle copy, py::handle layer) {
    Update update(copy, layer);
    bool trusted = true;
    in_one_change_block([&] {
        try {
            update.run();
        } catch (Untrusted&) {
            trusted = false;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            trusted = false;  // an error that reading or editing the copy met
        }
    });
    return trusted;
}

bool same_content(py::handle a, py::handle b) { return Comparison(a, b).same(); }

bool file_holds(py::handle layer) {
    py::object where = layer.attr("realPath");
    if (!truthy(where)) return false;
    py::object on_disk;
    try {
        on_disk = sdf().attr("Layer").attr("OpenAsAnonymous")(where);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // a file that no longer reads holds no layer
    }
    return !on_disk.is_none() && Comparison(layer, on_disk, fs_encode(where)).same();
}

}  // namespace qv::detail
