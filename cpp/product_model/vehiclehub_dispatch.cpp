// Solver choice and simulation dispatch: the one way any solver is run for a
// product. Nothing here branches on a domain or remembers a choice: the
// registry and the product decide every time, and a rejected choice fails
// before the MCP server is touched.
#include "qv/args.hpp"
#include "qv/from_import.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "qv/pyclass.hpp"
#include "vehiclehub.hpp"

namespace vehiclehub {
namespace {

using qv::Kind;
using namespace pybind11::literals;

// The solver registry module; its functions are imported at each call, not held.
constexpr const char* kSolver = "quenvar_platform.core.solver";

// mapping.get(key), or an empty dict when that is a false value.
py::object entry_or_empty(const py::object& mapping, py::handle key) {
    // `get` gives None for a missing key. Any false value (None, empty, zero) becomes a new empty
    // dict, so chained lookups such as `config.scope.products` never call `get` on None.
    py::object value = mapping.attr("get")(key);
    return truthy(value) ? value : py::dict();
}

qv::Hint<"list[str]"> known_domains() {
    // The registry's domain schemas are asked for anew on every call. Their keys come back sorted.
    py::object schemas = qv::from_import(kSolver, "get_domain_schemas")();
    return qv::import("builtins").attr("sorted")(schemas.attr("keys")());
}

// Domain names belong to the registry and match exactly: a platform that
// certifies results never guesses which domain was meant.
qv::Hint<"str"> normalise_domain(py::object /*cls*/, qv::Hint<"str"> domain) {
    qv::require(domain, Kind::Str, "domain");
    // The domain comes back unchanged once it is known to be text; `cls` is unused.
    return domain;
}

py::set valid_backends_for_domain(py::object /*cls*/, qv::Hint<"str"> domain) {
    qv::require(domain, Kind::Str, "domain");
    py::object enriched = qv::from_import(kSolver, "_all_enriched")();
    py::set aliases;
    // This collects every alias whose configuration lists the domain. A configuration with missing
    // or empty `domains` is skipped. Example: {'a': {'domains': ['aero']}, 'b': {}} with 'aero'
    // gives {'a'}.
    for (const auto& [alias, config] : qv::items(enriched)) {
        py::object domains = config.attr("get")("domains");
        if (!truthy(domains)) continue;
        // `PySequence_Contains` accepts a list, tuple or set of domains and returns -1 on error,
        // which is re-raised.
        const int serves = PySequence_Contains(domains.ptr(), domain.ptr());
        if (serves < 0) throw py::error_already_set();
        if (serves) aliases.add(alias);
    }
    return aliases;
}

// The second line of an unknown-backend message: why a registered solver is
// not usable here.
py::str backend_hint(const py::object& backend, const py::object& domain) {
    py::object all_solvers = qv::from_import(kSolver, "_all_solvers");
    py::object image_available_locally = qv::from_import(kSolver, "_image_available_locally");
    py::object entry = all_solvers().attr("get")(backend);
    // An unregistered backend, or one without an image, gives no hint, and the caller then adds no
    // second line.
    if (!truthy(entry)) return py::str("");
    py::object image = entry.attr("get")("image");
    if (!truthy(image)) return py::str("");
    // A registered solver whose image is missing locally is told to pull. Otherwise it was
    // rejected because it does not serve the domain.
    if (!truthy(image_available_locally(image)))
        return py::str("  Solver {!r} is registered (image {}) but not available locally \u2014 run `quenvar pull {}` first.")
            .format(backend, image, backend);
    return py::str("  Solver {!r} is registered but declares no {!r} domain.").format(backend, domain);
}

py::dict set_solver(py::object self, qv::Hint<"str"> domain, qv::Hint<"str"> backend) {
    qv::require(domain, Kind::Str, "domain");
    qv::require(backend, Kind::Str, "backend");
    // Both normalising and listing go through `self`, so an override in a subclass or a test
    // decides.
    domain = self.attr("_normalise_domain")(domain);

    py::object valid = self.attr("_valid_backends_for_domain")(domain);
    // "auto" is accepted for every domain. It therefore passes this check and also appears in the
    // options of the error message.
    valid.attr("add")("auto");
    const int known = PySequence_Contains(valid.ptr(), backend.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) {
        py::str hint = backend_hint(backend, domain);
        // The options are shown as the text of a sorted list, for example "['auto', 'x']".
        py::object options = py::str(qv::import("builtins").attr("sorted")(valid));
        py::object message = py::str("Unknown backend {!r} for domain {!r}. Options: {}").format(backend, domain, options);
        if (py::len(hint) > 0) message = message + py::str("\n") + hint;
        raise_value_error(message);
    }

    py::object product = product_name(self);
    // A false configuration skips both product checks below, and the backend is then accepted on
    // the domain check alone.
    py::object config = module_member("get_solver_config")(backend);
    if (truthy(config)) {
        // A configuration without a display name is named by its alias.
        py::object solver_name = config.attr("get")("name", backend);
        // A missing or empty `scope.products` places no limit on the product.
        py::object scope_products = entry_or_empty(entry_or_empty(config, py::str("scope")), py::str("products"));
        if (truthy(scope_products)) {
            const int in_scope = PySequence_Contains(scope_products.ptr(), product.ptr());
            if (in_scope < 0) throw py::error_already_set();
            if (!in_scope)
                raise_value_error(py::str("{} is not compatible with {!r}. Compatible products: {}")
                                      .format(solver_name, product, py::str(", ").attr("join")(scope_products)));
        }
        // This reads `products[<product name>].domain`. If it is set and differs from the
        // requested domain, the choice is rejected. Example: the request says 'aero' while the
        // product entry says 'thermal', so a ValueError is raised.
        py::object per_product = entry_or_empty(entry_or_empty(config, py::str("products")), product);
        py::object product_domain = per_product.attr("get")("domain");
        if (truthy(product_domain) && !product_domain.equal(domain))
            raise_value_error(py::str("{} serves {!r} under domain {!r}, not {!r}.")
                                  .format(solver_name, product, product_domain, domain));
    }

    // Nothing is stored on the object; the dict only reports the choice that passed validation.
    py::dict selection;
    selection["status"] = "selected";
    selection["domain"] = domain;
    selection["backend"] = backend;
    selection["product"] = product;
    return selection;
}

qv::Hint<"str"> resolve_dispatch_backend(py::object self, qv::Hint<"str"> domain) {
    qv::require(domain, Kind::Str, "domain");
    domain = self.attr("_normalise_domain")(domain);

    // Every record is looked at, so a malformed one fails even after a match.
    // The product's own solver always wins over the domain's default.
    py::object first;
    for (py::handle record : module_member("get_solvers_for_product")(product_name(self))) {
        py::object record_domain = steal(PyObject_GetItem(record.ptr(), py::str("domain").ptr()));
        // The first matching record in the registry's order is kept; later matches are ignored.
        if (!first && record_domain.equal(domain)) first = py::reinterpret_borrow<py::object>(record);
    }
    // A matching record without "alias" raises KeyError here.
    if (first) return first["alias"];

    py::object fallback = module_member("default_solver_for")(domain);
    if (truthy(fallback)) {
        py::object domain_alias = fallback.attr("get")("domain_alias");
        // The default's `domain_alias` is preferred, and its `name` is used when that is false.
        return truthy(domain_alias) ? domain_alias : py::object(fallback["name"]);
    }
    raise_value_error(py::str("No solver found for domain {!r}").format(domain));
}

qv::Hint<"dict[str, Any] | None"> simulate(py::object self, qv::Hint<"str"> domain, py::kwargs options) {
    qv::require(domain, Kind::Str, "domain");
    domain = self.attr("_normalise_domain")(domain);
    // The options read are solver, overrides, nprocs, manoeuvre and attribution; other keyword
    // arguments are accepted and ignored.
    py::object solver = options.attr("get")("solver");
    py::object overrides = options.attr("get")("overrides");
    // A false overrides value (None or empty) is replaced by a new dict, so the caller's object is
    // left untouched.
    if (!truthy(overrides)) overrides = py::dict();

    py::object backend;
    // An explicit solver other than "auto" is validated through `set_solver`, which raises before
    // the server is started. A missing solver or "auto" is resolved through the registry.
    if (truthy(solver) && !solver.equal(py::str("auto"))) {
        self.attr("set_solver")("domain"_a = domain, "backend"_a = solver);
        backend = solver;
    } else {
        backend = self.attr("resolve_dispatch_backend")(domain);
    }

    py::object client_type = qv::from_import("quenvar_platform.mcp.mcp_client", "SolverMCPClient");
    // The server is ensured only after the backend has been chosen and validated.
    qv::from_import("quenvar_platform.core.serverkeeper", "ensure_server")();
    py::object merge_solver_inputs = qv::from_import(kSolver, "merge_solver_inputs");

    // A caller's non-empty overrides mapping receives these entries itself.
    py::object nprocs = options.attr("get")("nprocs");
    // A zero nprocs is still passed on, because only None is skipped. A manoeuvre is passed only
    // when it is true.
    if (!nprocs.is_none()) overrides["nprocs"] = nprocs;
    py::object manoeuvre = options.attr("get")("manoeuvre");
    if (truthy(manoeuvre)) overrides["manoeuvre"] = manoeuvre;

    py::object product = product_name(self);
    py::object vehicle = self.attr("_vehicle");
    py::object merged = merge_solver_inputs(vehicle, backend, overrides, "product_name"_a = product,
                                            "design_keys"_a = vehicle.attr("get")("_design_keys"));
    py::object geometry = qv::from_import(kSolver, "collect_file_inputs")(merged, backend, product);
    // `sort_keys=False` keeps the merged inputs in the order the merge produced them.
    py::object case_yaml = qv::import("yaml").attr("safe_dump")(merged, "default_flow_style"_a = false,
                                                                "sort_keys"_a = false);
    const int has_nprocs = PySequence_Contains(merged.ptr(), py::str("nprocs").ptr());
    if (has_nprocs < 0) throw py::error_already_set();
    // The nprocs that the merge produced is sent when it is present; otherwise the caller's option
    // is sent, which may be None.
    py::object nprocs_sent = has_nprocs ? py::object(merged["nprocs"]) : nprocs;

    py::object answer = client_type().attr("simulate")(
        "domain"_a = domain, "product_name"_a = product, "solver"_a = backend, "nprocs"_a = nprocs_sent,
        "case_yaml"_a = case_yaml, "attribution"_a = options.attr("get")("attribution"), "geometry"_a = geometry);
    // Any answer other than a dict or None is refused with TypeError.
    if (!answer.is_none() && !PyDict_Check(answer.ptr()))
        throw py::type_error("the MCP client's simulate must answer a dict or None, not " + qv::type_name(answer));
    return answer;
}

}  // namespace

void register_dispatch(py::handle cls) {
    qv::def_staticmethod(cls, "_known_domains", &known_domains);
    qv::def_classmethod(cls, "_normalise_domain", &normalise_domain, py::arg("cls"), py::arg("domain"));
    qv::def_classmethod(cls, "_valid_backends_for_domain", &valid_backends_for_domain, py::arg("cls"),
                        py::arg("domain"));
    // `backend` defaults to "auto", which always validates, with the product checks applying only
    // if the registry has a configuration for "auto".
    qv::def_method(cls, "set_solver", &set_solver, py::arg("domain"), py::arg("backend") = "auto",
                   "Validates a backend for a domain and this product; stores nothing.");
    qv::def_method(cls, "resolve_dispatch_backend", &resolve_dispatch_backend, py::arg("domain"),
                   "The solver alias to dispatch to when the caller chose none.");
    qv::def_method(cls, "simulate", &simulate, py::arg("domain"),
                   "Runs one simulation of the product for the domain through the MCP server.");
}

}  // namespace vehiclehub
