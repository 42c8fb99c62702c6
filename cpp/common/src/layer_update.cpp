#include "layer_update.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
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

// The same value, as OpenUSD's == tells it, or the same bits where == says
// no (NaN is never equal to itself): values of one type that are equal, or
// floats, numeric arrays, dictionaries and lists that hold the same bits.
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
    return mine.same_bits_as(theirs);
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
    py::object get_object, get_info, has_info, append_child, append_property, root;
    py::str prim_children{"primChildren"}, properties{"properties"}, variant_set_children{"variantSetChildren"},
        variant_children{"variantChildren"}, default_value{"default"}, time_samples{"timeSamples"},
        connection_children{"connectionChildren"}, target_children{"targetChildren"};

    Api() {
        const py::object module = sdf();
        get_object = module.attr("Layer").attr("GetObjectAtPath");
        get_info = module.attr("Spec").attr("GetInfo");
        has_info = module.attr("Spec").attr("HasInfo");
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

// The longest run of `order` (the positions children will have) that
// already stands in increasing order: those children keep their places, and
// only the others are moved. Patience sorting, O(n log n).
std::vector<char> staying(const std::vector<Py_ssize_t>& order) {
    std::vector<std::size_t> tails;             // index in `order` of the last of each run length
    std::vector<std::size_t> before(order.size());  // the one before it in its run
    for (std::size_t at = 0; at < order.size(); ++at) {
        const auto place = std::lower_bound(tails.begin(), tails.end(), order[at],
                                            [&](std::size_t tail, Py_ssize_t value) { return order[tail] < value; });
        before[at] = place == tails.begin() ? at : *(place - 1);
        if (place == tails.end()) tails.push_back(at);
        else *place = at;
    }
    std::vector<char> stays(order.size(), 0);
    if (tails.empty()) return stays;
    for (std::size_t at = tails.back();; at = before[at]) {
        stays[at] = 1;
        if (before[at] == at) break;
    }
    return stays;
}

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

// Whether a numeric array holds a NaN: only then may an array the same bit
// for bit compare unequal to itself.
bool holds_nan(py::handle value) {
    const Buffer buffer(value);
    return buffer.holds_nan();
}

// How to check the copy against the layer, and make it hold what the layer
// holds, in two passes. The first walks the namespace: the children of each
// prim, variant set and variant are reconciled (so both list the same
// children, of the same kinds, in the same order), and each spec is marked
// as to how its fields may be copied. The second copies the fields: a
// subtree where nothing stands in the way goes to Sdf.CopySpec whole, in one
// call that compares every value exactly and sets only what differs; a spec
// with very many children, or with an array that holds NaN the same bit for
// bit, is copied on its own, by Sdf.CopySpec with callbacks of ours that
// keep its children out and leave that array alone.
class Update {
public:
    Update(py::handle copy, py::handle layer)
        : copy_(py::reinterpret_borrow<py::object>(copy)), layer_(py::reinterpret_borrow<py::object>(layer)) {
        const py::object module = sdf();
        copy_spec_ = module.attr("CopySpec");
        batch_edit_ = module.attr("BatchNamespaceEdit");
        namespace_edit_ = module.attr("NamespaceEdit");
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
        std::vector<std::size_t> children;
        std::vector<py::object> properties;  // where `many_properties`
    };

    // ---- first pass ----

    // OpenUSD reads a spec of a kind it does not know (a damaged file) by
    // indexing a table with it, and a process that asks for that spec goes
    // down; its own traversal of a layer reports such specs as errors. So the
    // copy is traversed once, and no spec of it is asked for before.
    void look_over_copy() {
        traverse_ = copy_.attr("Traverse");
        traversed_ = py::module_::import("builtins").attr("id");
        traverse_(api_.root, traversed_);
    }

    // Whether the copy holds a spec at `path`, which it does not list (the
    // traversal did not reach it). Looked over as the traversal would first.
    bool holds_unlisted(const py::object& path) {
        traverse_(path, traversed_);
        return !api_.spec_at(copy_, path).is_none();
    }

    void reconcile_namespace() {
        std::vector<std::pair<std::size_t, Pair>> waiting;
        nodes_.push_back({api_.root});
        waiting.emplace_back(0, Pair{nodes_[0].path, layer_.attr("pseudoRoot"), copy_.attr("pseudoRoot")});
        unsigned visits = 0;
        while (!waiting.empty()) {
            auto [node, pair] = std::move(waiting.back());
            waiting.pop_back();
            if (nodes_[node].variant_set) visit_variant_set(node, pair, waiting);
            else visit_holder(node, pair, waiting);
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
        Children prims = reconcile(Kind::prims, pair.path, mine, theirs);
        bool alone = !prims.many();
        Children properties, variant_sets;
        if (!SpecTypes::is(pair.mine, types_.pseudo_root)) {
            properties = reconcile(Kind::properties, pair.path, mine, theirs);
            variant_sets = reconcile(Kind::variant_sets, pair.path, mine, theirs);
            alone = alone && !variant_sets.many() && !properties.many();
            for (const Pair& property : properties.both) {
                if (!settle_property(pair.path, mine, property)) alone = false;
                if (properties.many()) nodes_[node].properties.push_back(property.path);
            }
            nodes_[node].many_properties = properties.many();
        }
        nodes_[node].alone = alone;
        for (Pair& prim : prims.both) {
            const std::size_t child = add_node(node, prim.path, false);
            waiting.emplace_back(child, std::move(prim));
        }
        for (Pair& set : variant_sets.both) {
            const std::size_t child = add_node(node, set.path, true);
            waiting.emplace_back(child, std::move(set));
        }
    }

    void visit_variant_set(std::size_t node, const Pair& pair, std::vector<std::pair<std::size_t, Pair>>& waiting) {
        Children variants = reconcile(Kind::variants, pair.path, pair.mine, pair.theirs);
        nodes_[node].alone = !variants.many();
        for (Pair& variant : variants.both) {
            const std::size_t child = add_node(node, variant.path, false);
            waiting.emplace_back(child, std::move(variant));
        }
    }

    // A property both hold: its targets or connections put in the layer's
    // order where the copy holds them in another (OpenUSD's copy would keep
    // the copy's), and its arrays that hold NaN the same bit for bit marked
    // to be left alone. False where OpenUSD may not copy it as it is.
    bool settle_property(const py::object& holder_path, const py::object& holder, const Pair& property) {
        const bool attribute = SpecTypes::is(property.mine, types_.attribute);
        const py::str& below = attribute ? api_.connection_children : api_.target_children;
        if (api_.has(property.mine, below) &&
            !equal(api_.info(property.mine, below), api_.info(property.theirs, below))) {
            remake_property(holder_path, holder, property);
            return true;  // a whole copy of the layer's now
        }
        if (!attribute) return true;
        bool alone = true;
        const py::object mine = api_.info(property.mine, api_.default_value);
        if (holds_nan(mine) && same_array(mine, api_.info(property.theirs, api_.default_value))) {
            untouched_.add(py::make_tuple(property.path, api_.default_value));
            alone = false;
        }
        if (api_.has(property.mine, api_.time_samples)) {
            const py::object samples = api_.info(property.mine, api_.time_samples);
            if (sampled_nan(samples) && same_sampled_arrays(samples, api_.info(property.theirs, api_.time_samples))) {
                untouched_.add(py::make_tuple(property.path, api_.time_samples));
                alone = false;
            }
        }
        return alone;
    }

    // A spec's children of one kind once reconciled: their number, and the
    // pairs of those that both held already, whose own content is yet to be
    // brought up to date (a child made here is a whole copy of the layer's).
    struct Children {
        Py_ssize_t listed = 0;
        std::vector<Pair> both;

        bool many() const { return listed > kChildrenInOneCopy; }
    };

    // Makes the copy's children of one kind those of the layer, in its order.
    Children reconcile(Kind kind, const py::object& path, const py::object& mine, const py::object& theirs) {
        const py::list want = api_.names(mine, kind);
        const py::list have = api_.names(theirs, kind);
        const Py_ssize_t wanted = PyList_GET_SIZE(want.ptr());
        Children children{wanted, {}};
        std::vector<Pair>& both = children.both;
        if (equal(want, have) && same_kinds(kind, path, want, both)) return children;
        both.clear();

        const py::dict position = positions(want);  // in the layer's order
        py::set kept;
        std::vector<Py_ssize_t> order;  // the positions of the copy's children, in its order
        for (py::handle name : have) {
            if (kept.contains(name)) throw Untrusted{};  // listed twice
            const py::object child = api_.child_path(kind, path, name);
            const py::object their_child = api_.spec_at(copy_, child);
            if (!types_.fits(their_child, kind)) throw Untrusted{};
            if (!position.contains(name)) {
                remove(kind, theirs, name, their_child);
                continue;
            }
            py::object my_child = api_.spec_at(layer_, child);
            if (Py_TYPE(my_child.ptr()) != Py_TYPE(their_child.ptr())) {
                remove(kind, theirs, name, their_child);  // an attribute now a relationship, or the other way
                continue;
            }
            kept.add(name);
            order.push_back(py::cast<Py_ssize_t>(position[name]));
            both.push_back({child, std::move(my_child), their_child});
        }
        for (Py_ssize_t at = 0; at < wanted; ++at) {
            const py::handle name = PyList_GET_ITEM(want.ptr(), at);
            if (kept.contains(name)) continue;
            const py::object child = api_.child_path(kind, path, name);
            // A spec the copy holds but does not list: a file consistent only in part.
            if (holds_unlisted(child)) throw Untrusted{};
            copy_whole(child);  // made last among its siblings
            order.push_back(at);
        }
        if (kind == Kind::prims || kind == Kind::properties) move_into_order(kind, path, want, std::move(order));
        else remake_from_first_out_of_order(kind, path, theirs, want, order, both);
        return children;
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

    // The copy's children in the layer's order (`order` holds their
    // positions in it, in the copy's order), each that is out of it moved
    // once, its spec and values kept: the longest run already in order
    // stays, and every other child goes right after the one that comes
    // before it in the layer.
    void move_into_order(Kind kind, const py::object& path, const py::list& want, std::vector<Py_ssize_t> order) {
        const std::vector<char> stays = staying(order);
        std::vector<char> moving(static_cast<std::size_t>(PyList_GET_SIZE(want.ptr())), 0);
        for (std::size_t at = 0; at < order.size(); ++at)
            if (!stays[at]) moving[static_cast<std::size_t>(order[at])] = 1;
        std::optional<py::set> taken;  // the names a moving child may not take for a moment
        for (std::size_t wanted = 0; wanted < moving.size(); ++wanted) {
            if (!moving[wanted]) continue;
            const auto now = static_cast<std::size_t>(
                std::find(order.begin(), order.end(), static_cast<Py_ssize_t>(wanted)) - order.begin());
            std::size_t to = 0;
            if (wanted > 0) {
                const auto before = static_cast<std::size_t>(
                    std::find(order.begin(), order.end(), static_cast<Py_ssize_t>(wanted - 1)) - order.begin());
                to = now < before ? before : before + 1;  // counted once the child has left its place
            }
            if (to == now) continue;
            if (!taken) taken = py::set(want);
            move(kind, path, PyList_GET_ITEM(want.ptr(), static_cast<Py_ssize_t>(wanted)), to, *taken);
            order.erase(order.begin() + static_cast<std::ptrdiff_t>(now));
            order.insert(order.begin() + static_cast<std::ptrdiff_t>(to), static_cast<Py_ssize_t>(wanted));
        }
    }

    // Moves one child to `index` among its siblings by two namespace edits
    // (a name of its own for a moment, then its name again at its place):
    // OpenUSD moves no spec onto its own path.
    void move(Kind kind, const py::object& path, py::handle name, std::size_t index, py::set& taken) {
        py::str passing;
        for (unsigned number = 0;; ++number) {
            passing = py::str("quenvarMoving" + std::to_string(number));
            if (!taken.contains(passing)) break;
        }
        const py::object from = api_.child_path(kind, path, name), through = api_.child_path(kind, path, passing);
        py::object edits = batch_edit_();
        edits.attr("Add")(namespace_edit_(from, through));
        edits.attr("Add")(namespace_edit_(through, from, py::int_(index)));
        if (!truthy(copy_.attr("Apply")(edits))) throw Untrusted{};
    }

    // Variant sets and variants take no namespace edits: those from the
    // first out of the layer's order on are made again, in its order, and
    // need no more bringing up to date.
    void remake_from_first_out_of_order(Kind kind, const py::object& path, const py::object& holder,
                                        const py::list& want, const std::vector<Py_ssize_t>& order,
                                        std::vector<Pair>& both) {
        std::size_t first = 0;
        while (first < order.size() && order[first] == static_cast<Py_ssize_t>(first)) ++first;
        if (first == order.size()) return;
        py::set remade;
        for (std::size_t at = first; at < order.size(); ++at) {
            const py::handle name = PyList_GET_ITEM(want.ptr(), order[at]);
            const py::object child = api_.child_path(kind, path, name);
            remove(kind, holder, name, api_.spec_at(copy_, child));
            remade.add(child);
        }
        for (std::size_t at = first; at < order.size(); ++at)
            copy_whole(api_.child_path(kind, path, PyList_GET_ITEM(want.ptr(), static_cast<Py_ssize_t>(at))));
        both.erase(std::remove_if(both.begin(), both.end(), [&](const Pair& pair) { return remade.contains(pair.path); }),
                   both.end());
    }

    // A property whose targets or connections the copy holds in another
    // order: made again whole, then moved back to its place.
    void remake_property(const py::object& holder_path, const py::object& holder, const Pair& property) {
        const py::object theirs_holder = types_.holder(api_.spec_at(copy_, holder_path));
        remove(Kind::properties, theirs_holder, property.path.attr("name"), property.theirs);
        copy_whole(property.path);
        const py::list want = api_.names(holder, Kind::properties);
        const py::dict position = positions(want);
        std::vector<Py_ssize_t> order;
        for (py::handle listed : api_.names(theirs_holder, Kind::properties))
            order.push_back(py::cast<Py_ssize_t>(position[listed]));
        move_into_order(Kind::properties, holder_path, want, std::move(order));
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
    // the first pass, arrays that hold NaN the same bit for bit (NaN compares
    // unequal to itself, and the array would be written again).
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

    bool is_array(py::handle value) {
        PyTypeObject* const type = Py_TYPE(value.ptr());
        const auto known = arrays_.find(type);
        if (known != arrays_.end()) return known->second;
        const py::object module =
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type)).attr("__module__");
        const std::string name = type->tp_name;
        const bool array = PyUnicode_Check(module.ptr()) && utf8(module) == "pxr.Vt" && name.size() > 5 &&
                           name.compare(name.size() - 5, 5, "Array") == 0;
        arrays_.emplace(type, array);
        return array;
    }

    // Arrays of one Python type hold one element type: the same bits there
    // are the same value in every respect.
    bool same_array(py::handle mine, py::handle theirs) {
        return Py_TYPE(mine.ptr()) == Py_TYPE(theirs.ptr()) && is_array(mine) && same_value(mine, theirs);
    }

    static bool sampled_nan(py::handle samples) {
        if (!PyDict_CheckExact(samples.ptr())) return false;
        PyObject *key = nullptr, *value = nullptr;
        for (Py_ssize_t at = 0; PyDict_Next(samples.ptr(), &at, &key, &value);)
            if (holds_nan(value)) return true;
        return false;
    }

    bool same_sampled_arrays(py::handle mine, py::handle theirs) {
        if (!PyDict_CheckExact(mine.ptr()) || !PyDict_CheckExact(theirs.ptr())) return false;
        if (PyDict_GET_SIZE(mine.ptr()) != PyDict_GET_SIZE(theirs.ptr())) return false;
        const py::object items = steal(PyDict_Items(mine.ptr()));
        for (py::handle item : items) {
            PyObject* found = nullptr;
            if (PyDict_GetItemRef(theirs.ptr(), PyTuple_GET_ITEM(item.ptr(), 0), &found) < 0)
                throw py::error_already_set();
            if (!found) return false;
            const py::object their_value = py::reinterpret_steal<py::object>(found);
            if (!same_array(PyTuple_GET_ITEM(item.ptr(), 1), their_value)) return false;
        }
        return true;
    }

    py::object copy_, layer_;
    const Api api_;
    const SpecTypes types_;
    py::object copy_spec_, batch_edit_, namespace_edit_;
    py::object should_copy_value_, children_but_properties_, children_with_properties_;
    py::object traverse_, traversed_;
    std::vector<Node> nodes_;
    py::set untouched_;  // (attribute path, field) of arrays left alone
    std::unordered_map<PyTypeObject*, bool> arrays_;
    std::optional<py::error_already_set> held_;
    bool callback_failed_ = false;
};

// ---- comparing two layers ----

class Comparison {
public:
    Comparison(py::handle a, py::handle b)
        : a_(py::reinterpret_borrow<py::object>(a)), b_(py::reinterpret_borrow<py::object>(b)) {}

    // `b` may have been read from a file another process left damaged: it
    // is looked over by OpenUSD's own traversal before any spec of it is
    // asked for (see Update::look_over_copy).
    bool same() {
        try {
            b_.attr("Traverse")(api_.root, py::module_::import("builtins").attr("id"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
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
        const py::list keys = steal(PySequence_List(mine.attr("ListInfoKeys")().ptr()));
        const py::list their_keys = steal(PySequence_List(theirs.attr("ListInfoKeys")().ptr()));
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
    return !on_disk.is_none() && same_content(layer, on_disk);
}

}  // namespace qv::detail
