/*
 * Turns C++ callables into Python functions, methods and classes, and carries errors, log records
 * and file writes between the two languages. A declaration text is parsed once into a Signature,
 * which then documents the callable and, on each call, binds the arguments to one value per
 * parameter. ClassBuilder gathers such callables in a namespace and creates the class only in
 * finish(). Python failures travel as py::error_already_set, which holds what was taken from the
 * interpreter's error indicator. Parsed signatures, loggers and the signal-handling object are
 * kept for the life of the process.
 */
#include "glue.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>

namespace glue {

using namespace pybind11::literals;

// ---------------------------------------------------------------- errors

void raise(PyObject* type, const std::string& message) {
    // The indicator has to be set before the throw, because the error_already_set constructor
    // takes the pending error out of it. The message is read as UTF-8 up to its first NUL.
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// previous_ owns a reference, or is null when no exception was being handled.
HandlingScope::HandlingScope(const py::error_already_set& e) : previous_(PyErr_GetHandledException()) {
    // The interpreter is handed the value alone, so the traceback has to hang on that value for
    // the frames to be seen.
    if (e.trace()) {
        PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
    }
    PyErr_SetHandledException(e.value().ptr());
}

// Setting the handled exception takes no ownership, so the reference held since the constructor is
// dropped separately. A null previous_ clears the state. Nested scopes must end in reverse order,
// as locals do, or the wrong exception would be put back.
HandlingScope::~HandlingScope() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

py::tuple exc_triple(const py::error_already_set& e) {
    // An error without a traceback gives None in the third place, as Python code expects, not a
    // null object.
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    return py::make_tuple(e.type(), e.value(), trace);
}

// ---------------------------------------------------------------- signatures

Signature::Signature(std::string_view declaration) {
    // The first "(" and the last ")" delimit the list, so defaults may contain parentheses:
    // "f(a=(), b=1)" gives the name "f" and the parameters "a=(), b=1".
    auto open = declaration.find('(');
    auto close = declaration.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        throw std::logic_error("bad declaration: " + std::string(declaration));
    }
    name_ = std::string(declaration.substr(0, open));
    params_text_ = std::string(declaration.substr(open + 1, close - open - 1));

    // Python parses the parameter list for us, defaults included.
    py::dict scope;
    // The scope starts empty, so a default can use builtins but no names of a module. A lambda
    // takes no annotations, so a declaration cannot carry them either.
    py::object probe = py::eval("lambda " + params_text_ + ": None", scope);
    py::object inspect = py::module_::import("inspect");
    py::object empty = inspect.attr("Parameter").attr("empty");
    for (auto item : inspect.attr("signature")(probe).attr("parameters").attr("values")()) {
        Param p;
        p.name = py::str(item.attr("name"));
        int kind = item.attr("kind").cast<int>();
        // Both sides count from 0 for positional-only to 4 for variable keywords; reordering Kind
        // would change how arguments bind without any error here.
        p.kind = static_cast<Kind>(kind);  // inspect's kinds share our order
        py::object def = item.attr("default");
        // Compared by identity with inspect's marker, since None is a legitimate default. Without
        // a default, default_value stays null and bind() treats the parameter as required.
        if (!def.is(empty)) {
            p.default_value = def;
        }
        params_.push_back(std::move(p));
    }
}

// The "--" line followed by an empty one ends the signature in the form CPython recognises when it
// derives __text_signature__.
std::string Signature::docstring() const { return name_ + "(" + params_text_ + ")\n--\n\n"; }

void Signature::type_error(const std::string& what) const { raise(PyExc_TypeError, name_ + "() " + what); }

// Returns one non-null value per parameter, in declaration order, which call_bound relies on when
// it indexes them. Three passes fill the slots: positional arguments, then keywords, then
// defaults. Until the last pass a null slot means "not given", which keeps it distinct from an
// explicit None.
std::vector<py::object> Signature::bind(const py::args& args, const py::kwargs& kwargs) const {
    std::vector<py::object> values(params_.size());
    std::size_t given = args.size();
    std::size_t next = 0;
    std::size_t positional = 0;
    for (std::size_t i = 0; i < params_.size(); ++i) {
        const Param& p = params_[i];
        if (p.kind == Kind::PositionalOnly || p.kind == Kind::Positional) {
            ++positional;
            // Running out of positional arguments is no error yet: the slot stays null for a
            // keyword or a default to fill.
            if (next < given) {
                values[i] = args[next++];
            }
        } else if (p.kind == Kind::VarArgs) {
            // Takes all that is left, so next reaches given and the "takes N positional arguments"
            // error cannot arise for such a declaration. With nothing left it is an empty tuple.
            py::tuple rest(given - next);
            for (std::size_t j = 0; next < given; ++j) {
                rest[j] = args[next++];
            }
            values[i] = rest;
        } else if (p.kind == Kind::VarKeywords) {
            values[i] = py::dict();
        }
    }
    // For "f(a, b=1)" called with three arguments, next stops at 2 while given is 3, and the
    // message says it takes 2 positional arguments but 3 were given.
    if (next < given) {
        type_error("takes " + std::to_string(positional) + " positional arguments but " + std::to_string(given) +
                   " were given");
    }
    for (auto item : kwargs) {
        std::string key = py::str(item.first);
        bool placed = false;
        for (std::size_t i = 0; i < params_.size(); ++i) {
            const Param& p = params_[i];
            // A positional-only name does not match here, so it may reappear among the variable
            // keywords: "f(a, /, **kw)" called as f(1, a=2) binds a to 1 and kw to {'a': 2}.
            if (p.name == key && (p.kind == Kind::Positional || p.kind == Kind::KeywordOnly)) {
                // The slot was already filled by position, as when "f(a)" is called as f(1, a=2).
                if (values[i]) {
                    type_error("got multiple values for argument '" + key + "'");
                }
                values[i] = py::reinterpret_borrow<py::object>(item.second);
                placed = true;
                break;
            }
        }
        if (!placed) {
            auto varkw = std::find_if(params_.begin(), params_.end(),
                                      [](const Param& p) { return p.kind == Kind::VarKeywords; });
            if (varkw == params_.end()) {
                type_error("got an unexpected keyword argument '" + key + "'");
            }
            // The first pass put a fresh dict in this slot, so extra keywords of one call do not
            // reach the next.
            values[varkw - params_.begin()][item.first] = item.second;
        }
    }
    for (std::size_t i = 0; i < params_.size(); ++i) {
        if (!values[i]) {
            if (!params_[i].default_value) {
                type_error("missing required argument: '" + params_[i].name + "'");
            }
            // The same default object is handed to every call that omits the argument; a body that
            // changed it would change later calls too.
            values[i] = params_[i].default_value;
        }
    }
    return values;
}

namespace detail {

// Entries are keyed by the exact text, so two spellings of one signature are parsed separately. A
// declaration that fails to parse throws before the insertion and is tried again next time.
std::shared_ptr<const Signature> signature_of(std::string_view declaration) {
    // Outlives the interpreter on purpose: no Python object is released at exit.
    static auto* known = new std::unordered_map<std::string, std::shared_ptr<const Signature>>();
    std::string key(declaration);
    auto found = known->find(key);
    if (found != known->end()) {
        return found->second;
    }
    auto parsed = std::make_shared<const Signature>(declaration);
    known->emplace(std::move(key), parsed);
    return parsed;
}

py::object make_builtin(const Signature& sig, std::string_view owner,
                        std::function<py::object(const py::args&, const py::kwargs&)> body) {
    // pybind11 must not prepend its own "(*args, **kwargs)" line: the text
    // signature has to open the docstring for inspect to find it.
    py::options options;
    options.disable_function_signatures();
    std::string doc = sig.docstring();
    // With owner "Task" and a declaration "run(self)" the name becomes "Task.run".
    // ClassBuilder::add_method cuts the owner off again to get the attribute name.
    std::string name = owner.empty() ? sig.name() : std::string(owner) + "." + sig.name();
    return py::cpp_function(std::move(body), py::name(name.c_str()), py::doc(doc.c_str()));
}

}  // namespace detail

// ---------------------------------------------------------------- classes

py::object ClassRef::get() const {
    // The inner object is null until finish() stores the weak reference. Copies of a ClassRef
    // share it, so a method body that captured one earlier sees the class once it exists.
    if (!*weak_) {
        raise(PyExc_RuntimeError, "class is not built yet");
    }
    py::object cls = (*weak_)();
    // Calling a dead weak reference gives None, not an error.
    if (cls.is_none()) {
        raise(PyExc_RuntimeError, "class no longer exists");
    }
    return cls;
}

// Starts from the class that was built, not from the type of self. With type(self), a method
// inherited by a subclass would find itself again and recurse without end.
py::object ClassRef::super(const py::handle& self) const {
    // The interpreter's super type itself: no module lookup on every call.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type))(get(), self);
}

// Follows the steps of a class statement up to the point where its body would run. The namespace
// comes from the metaclass and can be a special mapping, as it is for Enum, so it is held as a
// plain object and filled through item assignment.
ClassBuilder::ClassBuilder(py::module_ module, std::string name, py::tuple bases, py::dict keywords)
    : module_(std::move(module)), name_(std::move(name)) {
    py::object types = py::module_::import("types");
    // Replaces bases that are not classes but define __mro_entries__, such as generic aliases, by
    // the real ones. This must come before the metaclass is chosen from them.
    bases_ = types.attr("resolve_bases")(bases);
    py::tuple prepared = types.attr("prepare_class")(name_, bases_, keywords);
    meta_ = prepared[0];
    namespace_ = prepared[1];
    // The returned keywords no longer contain "metaclass"; the rest go to the metaclass call in
    // finish().
    keywords_ = prepared[2];
    // No Python frame runs at module init, so say where the class lives.
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = name_;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
    // Goes through the namespace's own item assignment, so a metaclass mapping can react to each
    // name, and definitions arrive in the order of the builder calls.
    namespace_[py::str(name)] = std::move(value);
    return *this;
}

ClassBuilder& ClassBuilder::add_method(py::object fn, Binding binding) {
    std::string name = py::str(fn.attr("__name__"));
    // Keeps what follows the last dot. Without a dot, rfind gives npos, and npos + 1 wraps to 0,
    // so the whole name stays.
    name = name.substr(name.rfind('.') + 1);
    PyObject* wrapped = nullptr;
    switch (binding) {
        // A built-in function does not bind self when read from an instance; this wrapper adds
        // that. Each of the three constructors returns a new reference, or null with an error set.
        case Binding::Instance: wrapped = PyInstanceMethod_New(fn.ptr()); break;
        case Binding::Static: wrapped = PyStaticMethod_New(fn.ptr()); break;
        case Binding::Class: wrapped = PyClassMethod_New(fn.ptr()); break;
    }
    if (!wrapped) {
        throw py::error_already_set();
    }
    return attr(name, py::reinterpret_steal<py::object>(wrapped));
}

// A setter of None makes the property read-only.
ClassBuilder& ClassBuilder::add_property(const std::string& name, py::object getter, py::object setter) {
    py::object property = py::module_::import("builtins").attr("property");
    return attr(name, property(getter, setter));
}

// Metaclass code and __init_subclass__ hooks run inside the metaclass call, before the weak
// reference is stored, so a method that uses ClassRef there gets "class is not built yet". The
// class is bound in the module only after both steps succeed.
py::object ClassBuilder::finish() {
    py::dict kw = py::reinterpret_borrow<py::dict>(keywords_);
    py::object cls = meta_(name_, bases_, namespace_, **kw);
    *ref_.weak_ = py::module_::import("weakref").attr("ref")(cls);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

// ---------------------------------------------------------------- modules

py::handle Logger::logger() const {
    // A failed lookup stores nothing, so the next call tries again.
    if (logger_ == nullptr) {
        logger_ = loaded("logging").attr("getLogger")(name_).release().ptr();
    }
    return logger_;
}

bool Logger::enabled(int level) const { return logger().attr("isEnabledFor")(level).cast<bool>(); }

// Builds the record by hand because the logging methods would look for the caller among Python
// frames. The logger's handle() does not compare levels, so callers check enabled() first.
void Logger::emit(int level, const std::string& message, py::object exc_info, std::source_location where) const {
    py::handle logger = this->logger();
    // Bytes of a file name in another encoding are logged escaped ("\\xff").
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    // The empty argument tuple keeps logging from applying % formatting, so a percent sign in the
    // message stays literal.
    py::object record = logger.attr("makeRecord")(name_, level, where.file_name(), where.line(),
                                                  py::reinterpret_steal<py::str>(text), py::tuple(), exc_info,
                                                  where.function_name());
    logger.attr("handle")(record);
}

namespace {

// What the host's handling of signal requests offers besides restoring the interrupt handler.
constexpr const char* kRunSignalNames[] = {"requests", "SignalsBlocked", "handled_at_fork", "KILL_LANDS",
                                           "KILL_WAIT_ON_REQUEST", "RESEND_EVERY", "wrap_up_begins"};

// Stands in for the host module, with the same names and call forms, so callers need no test for
// which one they got.
py::object neutral_run_signals() {
    py::object namespace_ = loaded("types").attr("SimpleNamespace");
    py::object nothing = function("nothing()", [] {});
    py::object none = function("none()", [] { return py::none(); });
    // The declaration of time_left lists three parameters because its body takes three; function()
    // throws when the counts differ. The later two are accepted and ignored.
    py::object requests = namespace_(
        "made"_a = false, "signum"_a = py::none(), "check"_a = nothing,
        "time_left"_a = function("time_left(bound=None, least=0.0, after_request=None)",
                                 [](py::object bound, py::object, py::object) { return bound; }),
        "enter_step"_a = nothing, "leave_step"_a = nothing, "leave_step_unwinding"_a = nothing,
        "wake_fd_of_this_thread"_a = none, "arrivals_of_this_process"_a = none,
        "call_the_main_thread"_a = function("call_the_main_thread()", [] { return false; }));
    // No request is ever made, so no wait is cut short: the kill waits keep their own bounds.
    return namespace_("requests"_a = requests, "SignalsBlocked"_a = loaded("contextlib").attr("nullcontext"),
                      "handled_at_fork"_a = py::tuple(), "KILL_LANDS"_a = 0.0,
                      "KILL_WAIT_ON_REQUEST"_a = py::none(),
                      "RESEND_EVERY"_a = py::none(),  // never read: no arrivals are watched
                      "wrap_up_begins"_a = nothing);
}

}  // namespace

py::handle run_signals() {
    // Never released: the same object for the process's whole life (a fork keeps it).
    static PyObject* found = nullptr;
    if (found == nullptr) {
        py::object host = loaded("halvo.utils.sig_handlers");
        // All or nothing: a host that lacks even one of the names gets the neutral object, so the
        // two are not mixed.
        bool offered = std::all_of(std::begin(kRunSignalNames), std::end(kRunSignalNames),
                                   [&](const char* name) { return py::hasattr(host, name); });
        found = (offered ? host : neutral_run_signals()).release().ptr();
    }
    return found;
}

// If enter_step raises, construction fails and the destructor does not run, so no leave call is
// made for a step that was not entered.
SignalStep::SignalStep() : requests_(run_signals().attr("requests")) {
    requests_.attr("enter_step")();
}

// Meant for one call per step. The reference is moved out first: leave_step may raise, and the
// destructor must then find requests_ null and not leave the step a second time.
void SignalStep::leave() {
    py::object requests = std::move(requests_);
    requests.attr("leave_step")();
}

SignalStep::~SignalStep() {
    // Still set only when leave() was not reached, which is the case while an exception unwinds
    // the step.
    if (requests_) {
        call_quietly(requests_, "leave_step_unwinding");
    }
}

// A pending error is set aside first, because Python code must not be run with the indicator set.
void call_quietly(const py::object& obj, const char* method) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* done = PyObject_CallMethod(obj.ptr(), method, nullptr);
    if (done == nullptr) {
        PyErr_Clear();
    }
    Py_XDECREF(done);
    // Gives back the three references taken by the fetch; three nulls leave the indicator clear.
    PyErr_Restore(type, value, traceback);
}

void init_module(py::module_& m) {
    m.attr("__brevin_infra__") = true;
    m.attr("logger") = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
}

std::string option(bool legacy_cli, std::string_view dest) {
    std::string words(dest);
    if (legacy_cli) {
        return "-" + words;
    }
    for (char& c : words) {
        if (c == '_') {
            c = '-';
        }
    }
    return "--" + words;
}

namespace {

// A module already loaded is taken from sys.modules as an import would give
// it, without running the import machinery on every call.
py::object loaded_module(const py::str& module) {
    PyObject* found = PyImport_GetModule(module.ptr());
    if (found != nullptr) {
        return py::reinterpret_steal<py::object>(found);
    }
    // A null result alone means "not loaded"; only a set indicator means that the lookup itself
    // failed.
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return py::module_::import(module.cast<std::string>().c_str());
}

}  // namespace

py::object loaded(const char* module) { return loaded_module(py::str(module)); }

py::object import_name(const char* module, const char* name) {
    py::object imported = py::module_::import(module);
    // The null fallback keeps a name that is bound to None apart from one that is missing.
    py::object value = attr_or(imported, name, py::object());
    if (!value) {
        // Built as an object because raise() carries only a message, while ImportError also has
        // name and path, which a from-import fills with the module's name and file.
        py::object error = py::module_::import("builtins").attr("ImportError")(
            "cannot import name '" + std::string(name) + "' from '" + module + "'", "name"_a = module,
            "path"_a = attr_or(imported, "__file__", py::none()));
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw py::error_already_set();
    }
    return value;
}

// Nothing is cached here: both the module and the attribute are looked up on each call.
py::object late(const char* module, const char* name) { return loaded(module).attr(name); }

py::object late(const py::handle& module, const py::handle& name) {
    return loaded_module(py::reinterpret_borrow<py::str>(module)).attr(name);
}

py::object attr_or(const py::handle& obj, const char* name, py::object fallback) {
    return attr_or(obj, py::str(name), std::move(fallback));
}

py::object attr_or(const py::handle& obj, const py::handle& name, py::object fallback) {
    // The interpreter's own optional lookup: a missing attribute costs no
    // exception object, which matters on the per-task paths.
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
    int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
#endif
    // The lookup gives 1 for found, 0 for missing and -1 for an error. Only -1 leaves the
    // indicator set, so only then is there something to throw.
    if (found < 0) {
        throw py::error_already_set();
    }
    if (found == 0) {
        return fallback;
    }
    return py::reinterpret_steal<py::object>(value);
}

// Bound methods of one function share a key, whatever instance they are bound to. The key owns its
// references, so while an entry is kept its function cannot be freed and its address reused by
// another.
FunctionKey function_key(const py::handle& callable, bool follows_wrapped) {
    py::handle function =
        PyMethod_Check(callable.ptr()) ? py::handle(PyMethod_GET_FUNCTION(callable.ptr())) : callable;
    if (PyCFunction_Check(function.ptr())) {
        return {py::reinterpret_borrow<py::object>(function), py::none()};
    }
    // Classes, partials and instances with __call__ end here with a null key, so their facts are
    // computed on each request.
    if (!PyFunction_Check(function.ptr())) {
        return {};
    }
    // What inspection reads besides the code: attributes set on the function.
    py::object own = attr_or(function, "__dict__", py::dict());
    // These attributes can change what inspection reports without a change of function or code
    // object, so a kept fact could become stale. __wrapped__ matters only to inspections that
    // follow it.
    if (own.contains("__signature__") || own.contains("_partialmethod") ||
        (follows_wrapped && own.contains("__wrapped__"))) {
        return {};
    }
    return {py::reinterpret_borrow<py::object>(function),
            py::reinterpret_borrow<py::object>(PyFunction_GET_CODE(function.ptr()))};
}

// The write of replace_file_with, without its step.
static void write_replacing(const py::object& path, const char* encoding,
                            const std::function<void(const py::object&)>& write);

void replace_file(const py::object& path, const py::object& text, const char* encoding) {
    replace_file_with(path, encoding, [&](const py::object& stream) { stream.attr("write")(text); });
}

void replace_file_with(const py::object& path, const char* encoding, const std::function<void(const py::object&)>& write) {
    // When the write throws, leave() is skipped and the destructor ends the step. When leave()
    // itself raises, the new file is already in place.
    SignalStep step;  // a file of the run is written whole or not at all
    write_replacing(path, encoding, write);
    step.leave();
}

static void write_replacing(const py::object& path, const char* encoding,
                            const std::function<void(const py::object&)>& write) {
    py::module_ os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::object directory = os_path.attr("dirname")(path);
    static unsigned long serial = 0;
    // Beside the file, so the rename stays within one file system; a name of
    // this process's own, created exclusively with the usual permissions.
    // Of Python texts: a name from an undecodable file name holds surrogates.
    py::object temp = os_path.attr("join")(
        directory, py::str(".{}.{}.{}.part").format(os_path.attr("basename")(path), os.attr("getpid")(), ++serial));
    // Tells whether the temporary file is ours to delete. If the exclusive open fails because the
    // name is taken, the existing file is left alone.
    bool made = false;
    try {
        py::object fd = os.attr("open")(temp, os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL") |
                                                  os.attr("O_CLOEXEC"),
                                        0666);
        made = true;
        py::object open = py::module_::import("builtins").attr("open");
        // A name that the file system gave in another encoding than the
        // locale's keeps its own bytes in a text file.
        py::object stream = encoding == nullptr ? open(fd, "w", "errors"_a = "surrogateescape")
                            : *encoding == 0    ? open(fd, "wb")
                                                : open(fd, "w", "encoding"_a = encoding, "errors"_a = "surrogateescape");
        // The stream is closed before the rename, since closing flushes the last buffered text. A
        // failing close throws here and the old file stays in place.
        closing(stream, [&] { write(stream); });
        os.attr("replace")(temp, path);
    } catch (py::error_already_set& e) {
        // A failure to remove the temporary file is dropped so that the first error is the one
        // reported.
        if (made) {
            try {
                os.attr("unlink")(temp);
            } catch (py::error_already_set&) {
            }
        }
        // Errors of other kinds, such as an interrupt or an encoding failure, leave with their
        // type and traceback unchanged.
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        // Names the target path, not the temporary one, which would mean nothing to the user.
        raise_os_error(e, "cannot write", path);
    }
}

void EndDeadline::check() {
    // The count is tested before it grows, so the host is asked on calls 1, 513, 1025 and so on; a
    // short report still asks once.
    if (calls_++ % 512 == 0) {
        // A host that keeps no deadline for the end has none to check.
        py::object check = attr_or(loaded("halvo.brevin.utils"), "check_end_deadline", py::none());
        if (!check.is_none()) {
            check();
        }
    }
}

void raise_os_error(const py::error_already_set& e, const std::string& doing, const py::handle& path) {
    py::object error = e.value();
    py::object reason = error.attr("strerror");
    // An OSError made from a message alone has no strerror, so its whole text serves as the
    // reason.
    std::string why = reason.is_none() ? str(error) : str(reason);
    py::object raised = py::module_::import("builtins").attr("OSError")(
        error.attr("errno"), py::str(doing + " " + str(path) + ": " + why));
    // OSError picks a subclass from the error number, for example PermissionError for EACCES.
    // Taking the type from the new object lets handlers for that subclass still match.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
    throw py::error_already_set();
}

py::object field(const py::handle& obj, const char* name) {
    if (PyDict_Check(obj.ptr())) {
        PyObject* value = PyDict_GetItemString(obj.ptr(), name);  // borrowed; a str key never fails to hash
        if (value != nullptr) {
            return py::reinterpret_borrow<py::object>(value);
        }
    }
    // Reached for objects that are no dict and for a missing key. A dict subclass can still supply
    // the name as an attribute; otherwise this raises AttributeError, not KeyError.
    return obj.attr(name);
}

namespace {

// A text's UTF-8 bytes; a file name in another encoding (which Python holds
// with surrogates) keeps its own bytes instead of failing.
std::string utf8_bytes(const py::str& text) {
    // A surrogate that stands for an undecodable byte turns back into that byte, U+DCFF into 0xFF,
    // so the result is not always valid UTF-8. Other lone surrogates, such as U+D800, still raise.
    PyObject* data = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
    if (data == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::bytes>(data);
}

}  // namespace

std::string str(const py::handle& obj) { return utf8_bytes(py::str(obj)); }

// Wrapping the value in a one-element tuple makes a tuple count as a single argument: "%s" with
// (1, 2) gives "(1, 2)" and no TypeError. The format must therefore take exactly one value.
std::string percent(const std::string& fmt, const py::handle& value) {
    return utf8_bytes(py::str(fmt).attr("__mod__")(py::make_tuple(value)));
}

}  // namespace glue
