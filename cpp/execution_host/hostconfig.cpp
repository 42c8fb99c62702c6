// Settings of the MCP server: one pydantic model whose fields fill themselves
// from QUENVAR_* environment variables (one of them from the user
// configuration), and the cached accessor that builds it once per process.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"

namespace py = pybind11;
using qv::Kind;

namespace {

// Module name handed to qv::module_attr, so the field rules reach QUENVAR_HOME and the _resolve_*
// helpers through this module's attributes when they run, not when the model is built.
constexpr const char* kModule = "quenvar_platform.core.hostconfig";

// Fetched on each call, so later changes to os.environ are seen by the next settings build.
py::object environ() { return qv::import("os").attr("environ"); }

py::object path_of(py::handle text) { return qv::import("pathlib").attr("Path")(text); }

// The first of the canonical and legacy variables that is set and not empty,
// with its name; nullopt when neither is.
std::optional<std::pair<py::object, const char*>> aliased_value(const char* name, const char* legacy) {
    // The canonical name is tried before the legacy one, and an empty value counts as unset: with
    // QUENVAR_MCP_PORT="" and QUENVAR_GATEWAY_PORT="9000" the result is ("9000",
    // "QUENVAR_GATEWAY_PORT"), so an error names the variable actually read.
    for (const char* variable : {name, legacy}) {
        py::object value = environ().attr("get")(variable);
        if (!value.is_none() && py::len(value) > 0) return std::make_pair(value, variable);
    }
    return std::nullopt;
}

// The same canonical-then-legacy rule as aliased_value, exposed to Python as _env; it checks that
// all three arguments are str and returns the value as found, unconverted.
qv::Hint<"str"> env_alias(qv::Hint<"str"> name, qv::Hint<"str"> legacy, qv::Hint<"str"> fallback) {
    qv::require(name, Kind::Str, "name");
    qv::require(legacy, Kind::Str, "legacy");
    qv::require(fallback, Kind::Str, "default");
    py::object environment = environ();
    for (const py::object& variable : {name, legacy}) {
        py::object value = environment.attr("get")(variable);
        if (!value.is_none() && py::len(value) > 0) return value;
    }
    return fallback;
}

// A failed comparison raises its Python error instead of counting as false; only a result of 1
// means "less".
bool less_than(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// A number read from the environment, converted as int()/float() would and
// held to the field's bounds, so that a bad value is refused when the settings
// are built instead of surfacing later as a solver killed after 0 seconds.
struct Number {
    // The fallback is text, so a default goes through the same conversion and bound checks as a
    // value from the environment.
    const char* variable;
    const char* fallback;
    bool is_float;
    std::optional<double> ge;
    std::optional<double> le;
};

// Integer fields get integer bounds, so they compare int with int and an error reads "at least 1"
// rather than "at least 1.0".
py::object bound(double limit, bool is_float) {
    if (is_float) return py::float_(limit);
    return py::int_(static_cast<long long>(limit));
}

// Only a ValueError from int()/float() is reworded; any other error, such as a TypeError,
// propagates unchanged.
py::object convert(const Number& spec, py::object text, const char* variable) {
    py::object builtins = qv::import("builtins");
    py::object value;
    try {
        value = builtins.attr(spec.is_float ? "float" : "int")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        std::string message = "invalid " + std::string(variable) + "=" + qv::repr(text) + ": not " +
                              (spec.is_float ? "a number" : "an integer");
        // raise_from sets the new ValueError with the original as its cause; the throw on the next
        // line carries it out to pybind11.
        py::raise_from(e, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
    // NaN fails every comparison, so it is tested as "not at least the minimum".
    const bool below = spec.ge && !PyObject_RichCompareBool(value.ptr(), bound(*spec.ge, spec.is_float).ptr(), Py_GE);
    // The upper bound is tested as "limit < value": QUENVAR_CPU_IDLE_THRESHOLD="150" gives 150.0 >
    // 100.0, so above is true and the message says "must be between 0.0 and 100.0".
    const bool above = spec.le && less_than(bound(*spec.le, spec.is_float), value);
    if (below || above) {
        const auto shown = [&](double limit) { return qv::repr(bound(limit, spec.is_float)); };
        // The wording follows which bounds exist: stall_timeout has only ge=1 and gets "at least
        // 1".
        const std::string range = spec.ge && spec.le ? "between " + shown(*spec.ge) + " and " + shown(*spec.le)
                                  : spec.ge          ? "at least " + shown(*spec.ge)
                                                     : "at most " + shown(*spec.le);
        throw py::value_error("invalid " + std::string(variable) + "=" + qv::repr(text) + ": must be " + range);
    }
    return value;
}

// The fallback is used only when the variable is absent: with QUENVAR_MAX_RUN_SECONDS unset,
// "43200" converts to 43200.
py::object number_from_env(const Number& spec) {
    // Set-but-empty is a value here (and fails to convert), unlike the aliased settings.
    py::object text = environ().attr("get")(spec.variable, spec.fallback);
    return convert(spec, text, spec.variable);
}

// The port has no bounds, only an integer check; when the legacy variable supplies the value, an
// error message names QUENVAR_GATEWAY_PORT.
py::object port_rule() {
    auto found = aliased_value("QUENVAR_MCP_PORT", "QUENVAR_GATEWAY_PORT");
    static const Number port{"QUENVAR_MCP_PORT", "8100", false, std::nullopt, std::nullopt};
    if (!found) return convert(port, py::str(port.fallback), port.variable);
    return convert(port, found->first, found->second);
}

py::object host_rule() {
    auto found = aliased_value("QUENVAR_MCP_HOST", "QUENVAR_GATEWAY_HOST");
    return found ? found->first : py::str("127.0.0.1");
}

// QUENVAR_HOME is read from this module at call time and passed through str(), so a Path value
// joins like a string.
py::object home_dir(const char* name) {
    py::object home = qv::module_attr(kModule, "QUENVAR_HOME");
    py::object joined = qv::import("os").attr("path").attr("join")(py::str(home), name);
    return joined;
}

// Unlike the aliased settings, a set-but-empty variable is taken as given and becomes Path("");
// the home default is computed even when the variable is set.
py::object dir_rule(const char* variable, const char* under_home) {
    return path_of(environ().attr("get")(variable, home_dir(under_home)));
}

// Precedence: QUENVAR_PRODUCTS_DIR, then QUENVAR_ROOT/products, then products under the working
// directory, resolved at call time, so the result depends on where the process stands when the
// settings are built.
qv::Hint<"Path"> resolve_products_dir() {
    py::object environment = environ();
    py::object products = environment.attr("get")("QUENVAR_PRODUCTS_DIR");
    if (!products.is_none() && py::len(products) > 0) return path_of(products);
    py::object root = environment.attr("get")("QUENVAR_ROOT");
    if (!root.is_none() && py::len(root) > 0) return path_of(root).attr("__truediv__")("products");
    py::object cwd = qv::import("pathlib").attr("Path").attr("cwd")().attr("resolve")();
    return cwd.attr("__truediv__")("products");
}

// The environment wins over the user configuration; a configured value is used only when truthy.
// Either is stripped and lower-cased, so " Keep " gives "keep" and whitespace alone gives "auto".
// The policy is not checked against auto, keep or ask.
qv::Hint<"str"> resolve_target_refresh() {
    py::object value = environ().attr("get")("QUENVAR_TARGET_REFRESH");
    py::str text;
    if (!value.is_none() && py::len(value) > 0) {
        text = py::str(value);
    } else {
        py::object configured =
            qv::module_attr("quenvar_platform.core.config", "get_config_value")("target_refresh", "");
        text = py::bool_(configured) ? py::str(configured) : py::str("");
    }
    py::str policy = text.attr("strip")().attr("lower")();
    return py::len(policy) > 0 ? py::object(policy) : py::object(py::str("auto"));
}

// One model field: rule becomes its default_factory, and ge/le go to pydantic.Field, repeating the
// bounds its Number already checks.
struct FieldSpec {
    const char* name;
    const char* type;  // "int", "str", "float" or "Path"
    py::cpp_function rule;
    std::optional<double> ge;
    std::optional<double> le;
    const char* description;
};

// The Number is captured by value, and each call reads the environment again.
py::cpp_function number_rule(Number spec) {
    return py::cpp_function([spec] { return number_from_env(spec); }, qv::exit_guard);
}

py::object build_model(py::module_& m) {
    py::object pydantic = qv::import("pydantic");
    py::object field = pydantic.attr("Field");
    py::object builtins = qv::import("builtins");
    py::object path_type = qv::import("pathlib").attr("Path");

    // Every field fills itself through default_factory when an instance is made, not when the
    // class is built. A value passed explicitly skips the rule and is held only to pydantic's
    // ge/le.
    const FieldSpec fields[] = {
        {"port", "int", py::cpp_function(&port_rule, qv::exit_guard), {}, {}, "MCP server HTTP port"},
        {"host", "str", py::cpp_function(&host_rule, qv::exit_guard), {}, {}, "MCP server bind address"},
        {"log_dir", "Path", py::cpp_function([] { return dir_rule("QUENVAR_LOG_DIR", "logs"); }, qv::exit_guard),
         {}, {}, "MCP server and dispatch log directory"},
        {"work_root", "Path", py::cpp_function([] { return dir_rule("QUENVAR_WORK_ROOT", "work"); }, qv::exit_guard),
         {}, {}, "Per-product solver work directories (mesh caches, field output)"},
        {"products_dir", "Path",
         py::cpp_function([] { return qv::module_attr(kModule, "_resolve_products_dir")(); }, qv::exit_guard), {}, {},
         "Product USD directory (products/{name}/{name}.usda)"},
        {"stall_timeout", "int", number_rule({"QUENVAR_STALL_TIMEOUT", "600", false, 1, {}}), 1, {},
         "Seconds with no solver output before checking CPU usage"},
        {"cpu_idle_threshold", "float", number_rule({"QUENVAR_CPU_IDLE_THRESHOLD", "1.0", true, 0.0, 100.0}), 0.0,
         100.0, "CPU % below which a stalled solver is killed"},
        {"max_run_seconds", "int", number_rule({"QUENVAR_MAX_RUN_SECONDS", "43200", false, 1, {}}), 1, {},
         "Absolute ceiling on a single solver run. A run that exceeds it always ends as a typed timeout rather "
         "than hanging until the MCP read ceiling (12 h default; raise for genuinely long solves)"},
        {"circuit_breaker_failure_threshold", "int",
         number_rule({"QUENVAR_CIRCUIT_BREAKER_FAILURES", "3", false, 1, {}}), 1, {},
         "Consecutive solver failures before the circuit opens"},
        {"circuit_breaker_reset_seconds", "int", number_rule({"QUENVAR_CIRCUIT_BREAKER_RESET_S", "300", false, 1, {}}),
         1, {}, "Seconds to wait before probing a tripped solver"},
        {"target_refresh", "str",
         py::cpp_function([] { return qv::module_attr(kModule, "_resolve_target_refresh")(); }, qv::exit_guard), {},
         {},
         "How derived design-intent targets react to a new solver image: auto (refresh on image change), "
         "keep (never refresh), ask (prompt on image change)"},
    };

    py::dict annotations, ns;
    for (const FieldSpec& spec : fields) {
        const std::string type = spec.type;
        const bool is_float = type == "float";
        // "Path" maps to pathlib.Path; any other type name maps to the builtin of that name.
        annotations[spec.name] = type == "Path" ? path_type : builtins.attr(spec.type);
        py::dict options;
        options["default_factory"] = spec.rule;
        if (spec.ge) options["ge"] = bound(*spec.ge, is_float);
        if (spec.le) options["le"] = bound(*spec.le, is_float);
        options["description"] = spec.description;
        ns[spec.name] = field(**options);
    }
    // pydantic finds the fields through __annotations__; each annotated name here pairs with the
    // Field set above.
    ns["__annotations__"] = annotations;
    ns["__doc__"] = "MCP server configuration — all paths and thresholds in one place.";

    py::object property = builtins.attr("property");
    // Each property derives its path from the instance's log_dir on every access, so it follows
    // whatever log_dir that instance holds.
    auto log_file = [](const char* name) {
        return py::cpp_function([name](py::object self) -> py::object {
            return self.attr("log_dir").attr("__truediv__")(name);
        }, qv::exit_guard);
    };
    // Only a getter and a doc string are given, so the property cannot be set or deleted.
    ns["dispatch_log"] = property(log_file("dispatch.jsonl"), py::none(), py::none(),
                                  "Path to the structured dispatch log (JSONL).");
    ns["server_log"] = property(log_file("mcp-server.log"), py::none(), py::none(),
                                "Path to the MCP server process log.");
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "HostConfig";
    // Calling type() with BaseModel as the base creates the class through pydantic's metaclass,
    // which reads the namespace assembled above.
    py::object cls = builtins.attr("type")("HostConfig", py::make_tuple(pydantic.attr("BaseModel")), ns);
    return cls;
}

}  // namespace

PYBIND11_MODULE(hostconfig, m) {
    // Installed before any function below is defined with qv::exit_guard.
    qv::install_exit_barrier();
    m.doc() = "Settings of the MCP server.";

    // Copied here because home_dir reads QUENVAR_HOME through this module, not from core.paths.
    m.attr("QUENVAR_HOME") = py::module_::import("quenvar_platform.core.paths").attr("QUENVAR_HOME");
    m.attr("BaseModel") = py::module_::import("pydantic").attr("BaseModel");
    m.attr("Field") = py::module_::import("pydantic").attr("Field");

    m.def("_env", &env_alias, py::arg("name"), py::arg("legacy"), py::arg("default"),
          "The canonical variable when set and not empty, else the legacy one, else the default.", qv::exit_guard);
    // The products_dir and target_refresh fields call these helpers by module lookup, so both
    // these functions and the fields share one precedence rule.
    m.def("_resolve_products_dir", &resolve_products_dir,
          "QUENVAR_PRODUCTS_DIR, else QUENVAR_ROOT/products, else the resolved working directory's products.",
          qv::exit_guard);
    m.def("_resolve_target_refresh", &resolve_target_refresh,
          "QUENVAR_TARGET_REFRESH, else the configured target_refresh, lower-cased; \"auto\" when neither is given.",
          qv::exit_guard);

    // Building the class reads no environment; the first read happens when an instance is made.
    m.attr("HostConfig") = build_model(m);

    // Built once per process; a failed build is not cached, so fixing the
    // environment and calling again succeeds.
    py::cpp_function build([]() -> py::object { return qv::module_attr(kModule, "HostConfig")(); },
                           py::name("hostconfig"), qv::exit_guard);
    // With no arguments, the cache holds one entry; build looks HostConfig up on the module at
    // call time rather than holding the class.
    py::object cached = py::module_::import("functools").attr("lru_cache")(py::arg("maxsize") = py::none())(build);
    // The lru_cache wrapper takes this module's name, qualname and doc, so help() and repr() show
    // it as this module's hostconfig.
    cached.attr("__module__") = m.attr("__name__");
    cached.attr("__qualname__") = "hostconfig";
    cached.attr("__doc__") = "The process-wide MCP server settings, built from the environment on first use.";
    m.attr("hostconfig") = cached;
}
