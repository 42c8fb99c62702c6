#include "layer_update.hpp"

#include <utility>
#include <vector>

#include "qv/interp.hpp"

namespace qv::detail {

namespace {

py::object sdf() { return import("pxr.Sdf"); }

bool equal(py::handle a, py::handle b) {
    const int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

bool contains(py::handle container, py::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The names of the children of one kind that a prim, variant set or
// variant holds, in its order.
py::list names(py::handle holder, const char* field) {
    return steal(PySequence_List(holder.attr("GetInfo")(field).ptr()));
}

// Where each of `wanted` stands in it.
py::dict positions(const py::list& wanted) {
    py::dict at;
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(wanted.ptr()); ++index)
        at[PyList_GET_ITEM(wanted.ptr(), index)] = py::int_(index);
    return at;
}

// How many of `wanted` (the layer's order, `at` their positions) keep their
// place once the copy, which holds `held`, loses those the layer lacks and
// gains the others after what it holds, as Sdf.CopySpec adds them; -1
// when every one does.
Py_ssize_t in_place(const py::list& wanted, const py::dict& at, const py::list& held) {
    const Py_ssize_t size = PyList_GET_SIZE(wanted.ptr());
    Py_ssize_t placed = 0;
    for (py::handle child : held) {
        if (!at.contains(child)) continue;
        if (placed < size && equal(child, PyList_GET_ITEM(wanted.ptr(), placed))) ++placed;
        else return placed;
    }
    return -1;
}

py::object as_set(py::handle names) { return steal(PySet_New(names.ptr())); }

// Before Sdf.CopySpec runs: the copy loses the children that CopySpec would
// leave out of the layer's order, or of the wrong kind (a property that is
// an attribute in one and a relationship in the other, which CopySpec never
// changes); CopySpec then makes them again, each after its siblings, in the
// layer's order. Only prims, properties, variant sets and variants have an
// order that anyone reads.
class Settle {
public:
    Settle(py::handle copy, py::handle layer)
        : copy_(py::reinterpret_borrow<py::object>(copy)), layer_(py::reinterpret_borrow<py::object>(layer)) {}

    // Every path below `root` that both hold, as a list of work rather than
    // by recursion: a layer's namespace may be deeper than a thread's stack.
    void below(const py::object& root) {
        std::vector<py::object> waiting{root};
        while (!waiting.empty()) {
            const py::object path = std::move(waiting.back());
            waiting.pop_back();
            visit(path, waiting);
        }
    }

private:
    void visit(const py::object& path, std::vector<py::object>& waiting) {
        const py::object mine = layer_.attr("GetObjectAtPath")(path);
        const py::object theirs = copy_.attr("GetObjectAtPath")(path);
        if (mine.is_none() || theirs.is_none()) return;
        const bool in_variant = truthy(path.attr("IsPrimVariantSelectionPath")());
        if (in_variant) {
            const py::tuple selection(path.attr("GetVariantSelection")());
            if (py::len(selection[1]) == 0) {  // a variant set
                const py::object prim_path = path.attr("GetParentPath")();
                for (py::handle name : children(mine, theirs, "variantChildren", -1, [&](py::handle gone) {
                         theirs.attr("RemoveVariant")(theirs.attr("variants")[gone]);
                     }))
                    waiting.push_back(prim_path.attr("AppendVariantSelection")(selection[0], name));
                return;
            }
        }
        // A prim, the layer's root, or a variant (which holds a prim's fields).
        const py::object prim = in_variant ? theirs.attr("primSpec") : theirs;
        for (py::handle name : children(mine, theirs, "primChildren", -1, [&](py::handle gone) {
                 prim.attr("nameChildren").attr("__delitem__")(gone);
             }))
            waiting.push_back(path.attr("AppendChild")(name));
        if (truthy(path.attr("IsAbsoluteRootPath")())) return;
        const py::object own_prim = in_variant ? mine.attr("primSpec") : mine;
        children(mine, theirs, "properties", first_retyped(own_prim, prim),
                 [&](py::handle gone) { prim.attr("properties").attr("__delitem__")(gone); });
        for (py::handle name : children(mine, theirs, "variantSetChildren", -1, [&](py::handle gone) {
                 prim.attr("variantSets").attr("__delitem__")(gone);
             }))
            waiting.push_back(path.attr("AppendVariantSelection")(name, ""));
    }

    // The properties whose kind differs: the first of them in the layer's
    // order, or -1.
    static Py_ssize_t first_retyped(const py::object& mine, const py::object& theirs) {
        const py::list wanted = names(mine, "properties");
        if (PyList_GET_SIZE(wanted.ptr()) == 0) return -1;
        const py::object held = as_set(names(theirs, "properties"));
        const py::object my_attributes = as_set(mine.attr("attributes").attr("keys")());
        const py::object their_attributes = as_set(theirs.attr("attributes").attr("keys")());
        for (Py_ssize_t at = 0; at < PyList_GET_SIZE(wanted.ptr()); ++at) {
            const py::handle name = PyList_GET_ITEM(wanted.ptr(), at);
            if (contains(held, name) && contains(my_attributes, name) != contains(their_attributes, name)) return at;
        }
        return -1;
    }

    // Drops from the copy the children of one kind that must be made again
    // (from `remake_from` on in the layer's order, at the latest), and
    // returns those that both hold still, to be looked at in turn.
    template <class Drop>
    py::list children(const py::object& mine, const py::object& theirs, const char* field, Py_ssize_t remake_from,
                      Drop&& drop) {
        const py::list wanted = names(mine, field);
        const py::list held = names(theirs, field);
        const py::dict at = positions(wanted);
        Py_ssize_t placed = equal(wanted, held) ? -1 : in_place(wanted, at, held);
        if (remake_from >= 0 && (placed < 0 || remake_from < placed)) placed = remake_from;
        py::list both;
        for (py::handle name : held) {
            if (!at.contains(name)) continue;
            if (placed >= 0 && py::cast<Py_ssize_t>(at[name]) >= placed) drop(name);
            else both.append(name);
        }
        return both;
    }

    py::object copy_;
    py::object layer_;
};

}  // namespace

void bring_up_to_date(py::handle copy, py::handle layer) {
    const py::object root = sdf().attr("Path").attr("absoluteRootPath");
    Settle(copy, layer).below(root);
    sdf().attr("CopySpec")(layer, root, copy, root);
}

}  // namespace qv::detail
