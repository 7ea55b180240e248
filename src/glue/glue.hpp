// Shared C++ layer of every brevin extension module: Python classes with
// Python bases, callables whose signature `inspect` can read, the "exception
// being handled" scope, logging with C++ locations and the option-form rule.
#pragma once

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// ---------------------------------------------------------------- module entry

// pybind11 turns an error out of a module's initialisation into
// ImportError("initialization failed"). An importer that guards an optional
// module catches ImportError and would take a broken dependency for a
// missing one, so the original error leaves as itself. Every module's
// PYBIND11_MODULE expands this after including this header.
#ifndef PYBIND11_CATCH_INIT_EXCEPTIONS
#error "pybind11 no longer defines PYBIND11_CATCH_INIT_EXCEPTIONS: restore module errors another way"
#endif
#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#if PYBIND11_VERSION_MAJOR >= 3
#define PYBIND11_CATCH_INIT_EXCEPTIONS                                      \
    catch (::pybind11::error_already_set & e) { e.restore(); }              \
    catch (const std::exception& e) { ::pybind11::set_error(PyExc_ImportError, e.what()); }
#else
#define PYBIND11_CATCH_INIT_EXCEPTIONS                                      \
    catch (::pybind11::error_already_set & e) {                             \
        e.restore();                                                        \
        return nullptr;                                                     \
    }                                                                       \
    catch (const std::exception& e) {                                       \
        ::pybind11::set_error(PyExc_ImportError, e.what());                 \
        return nullptr;                                                     \
    }
#endif

namespace glue {
namespace py = pybind11;

// ---------------------------------------------------------------- errors

// Raise a Python exception from C++: every error leaving our code is an
// error_already_set, so handlers only ever deal with one kind.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// Raise `e` (an OSError) again as "OSError: [Errno n] <doing> <path>: <strerror>",
// without the frames it came through: a disk that is full or read-only is one
// line for the user, not a traceback.
[[noreturn]] void raise_os_error(const py::error_already_set& e, const std::string& doing, const py::handle& path);

// True for Exception subclasses; KeyboardInterrupt, SystemExit and other
// BaseExceptions are not ordinary and must pass through untouched.
bool is_ordinary(const py::error_already_set& e);

// While alive, `e` is "the exception being handled": sys.exc_info() and
// traceback.format_exc() see it with its traceback.
class HandlingScope {
public:
    explicit HandlingScope(const py::error_already_set& e);
    ~HandlingScope();
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;

private:
    PyObject* previous_;
};

// (type, value, traceback) of a caught error, for exc_info and filter_exception.
py::tuple exc_triple(const py::error_already_set& e);

// ---------------------------------------------------------------- signatures

// One declaration such as "run(self, obj, stage, reporter=None, *, x, **kw)"
// gives both the text signature that `inspect` reads and the binding of call
// arguments, so the two cannot drift. Defaults are Python expressions,
// evaluated once per declaration text (keep them immutable).
class Signature {
public:
    explicit Signature(std::string_view declaration);

    const std::string& name() const { return name_; }
    std::size_t size() const { return params_.size(); }
    std::string docstring() const;
    std::vector<py::object> bind(const py::args& args, const py::kwargs& kwargs) const;

private:
    enum class Kind { PositionalOnly, Positional, VarArgs, KeywordOnly, VarKeywords };
    struct Param {
        std::string name;
        Kind kind;
        py::object default_value;  // null: required
    };
    [[noreturn]] void type_error(const std::string& what) const;

    std::string name_;
    std::string params_text_;
    std::vector<Param> params_;
};

namespace detail {

template <class F>
struct fn_traits : fn_traits<decltype(&std::decay_t<F>::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
    using result = R;
    using args = std::tuple<std::decay_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (C::*)(A...) const> {};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<std::decay_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};

template <class T>
T as(py::object& value) {
    if constexpr (std::is_base_of_v<py::handle, T>) {
        return py::reinterpret_borrow<T>(value);
    } else {
        return value.cast<T>();
    }
}

template <class F, std::size_t... I>
py::object call_bound(const F& f, std::vector<py::object>& values, std::index_sequence<I...>) {
    using Traits = fn_traits<F>;
    using Args = typename Traits::args;
    if constexpr (std::is_void_v<typename Traits::result>) {
        f(as<std::tuple_element_t<I, Args>>(values[I])...);
        return py::none();
    } else if constexpr (std::is_convertible_v<typename Traits::result, py::object>) {
        return py::object(f(as<std::tuple_element_t<I, Args>>(values[I])...));
    } else {
        return py::cast(f(as<std::tuple_element_t<I, Args>>(values[I])...));
    }
}

py::object make_builtin(const Signature& sig, std::string_view owner,
                        std::function<py::object(const py::args&, const py::kwargs&)> body);

// The parsed declaration, made once per declaration text and process: a
// callable made anew for every task does not parse its signature again.
std::shared_ptr<const Signature> signature_of(std::string_view declaration);

}  // namespace detail

// A Python callable from a C++ callable whose parameters (py::object or any
// type pybind11 can cast to) match the declaration one to one.
template <class F>
py::object function(std::string_view declaration, F f, std::string_view owner = {}) {
    auto sig = detail::signature_of(declaration);
    constexpr std::size_t arity = detail::fn_traits<F>::arity;
    if (sig->size() != arity) {
        throw std::logic_error("declaration '" + std::string(declaration) +
                               "' does not match the arity of its C++ body");
    }
    return detail::make_builtin(*sig, owner, [sig, f](const py::args& a, const py::kwargs& k) {
        auto values = sig->bind(a, k);
        return detail::call_bound(f, values, std::make_index_sequence<arity>{});
    });
}

// ---------------------------------------------------------------- classes

// Weak handle on a class being built, for method bodies that need the class
// itself (super calls) without a reference cycle the collector cannot see.
class ClassRef {
public:
    py::object get() const;
    py::object super(const py::handle& self) const;  // super(Cls, self)

private:
    friend class ClassBuilder;
    std::shared_ptr<py::object> weak_ = std::make_shared<py::object>();
};

// Builds a class the way a `class` statement does, so Python bases
// (Component, Process, Enum, ...) and their metaclasses apply.
class ClassBuilder {
public:
    ClassBuilder(py::module_ module, std::string name, py::tuple bases, py::dict keywords = py::dict());

    template <class F>
    ClassBuilder& def(std::string_view declaration, F f) {
        return add_method(function(declaration, std::move(f), name_), Binding::Instance);
    }
    template <class F>
    ClassBuilder& def_static(std::string_view declaration, F f) {
        return add_method(function(declaration, std::move(f), name_), Binding::Static);
    }
    template <class F>
    ClassBuilder& def_classmethod(std::string_view declaration, F f) {
        return add_method(function(declaration, std::move(f), name_), Binding::Class);
    }
    template <class G>
    ClassBuilder& def_property(const std::string& name, G getter) {
        return add_property(name, function(name + "(self)", std::move(getter), name_), py::none());
    }
    template <class G, class S>
    ClassBuilder& def_property(const std::string& name, G getter, S setter) {
        return add_property(name, function(name + "(self)", std::move(getter), name_),
                            function(name + "(self, value)", std::move(setter), name_));
    }
    ClassBuilder& attr(const std::string& name, py::object value);

    ClassRef ref() const { return ref_; }
    py::object finish();  // creates the class and binds it in the module

private:
    enum class Binding { Instance, Static, Class };
    ClassBuilder& add_method(py::object fn, Binding binding);
    ClassBuilder& add_property(const std::string& name, py::object getter, py::object setter);

    py::module_ module_;
    std::string name_;
    py::object meta_;
    py::object bases_;
    py::object namespace_;
    py::object keywords_;
    ClassRef ref_;
};

// ---------------------------------------------------------------- parameter facts

// What parameter inspection reports of a callable follows from its function
// alone (for a bound method, the function it binds), unless the function
// carries a signature or partial of its own, or a wrapped function that the
// inspection follows. Such a fact is kept per function and code object (a
// function's code may be replaced); a null `function` means: inspect anew.
struct FunctionKey {
    py::object function;
    py::object code;  // None for a built-in function
};
FunctionKey function_key(const py::handle& callable, bool follows_wrapped);

// Facts worked out once per function and process. Kept in the job process,
// they are inherited by every forked task, which then parses no signature.
template <class T>
class FunctionFacts {
public:
    FunctionFacts(std::size_t most, bool follows_wrapped) : most_(most), follows_wrapped_(follows_wrapped) {}

    // The fact for `callable`, from `compute` when it is not known yet.
    template <class F>
    T get(const py::handle& callable, F compute) {
        FunctionKey key = function_key(callable, follows_wrapped_);
        if (!key.function) {
            return compute();
        }
        for (const auto& entry : entries_) {
            if (entry.function.is(key.function) && entry.code.is(key.code)) {
                return entry.value;
            }
        }
        T value = compute();
        if (entries_.size() >= most_) {
            entries_.clear();  // functions made on the fly: keep none alive for good
        }
        entries_.push_back({std::move(key.function), std::move(key.code), value});
        return value;
    }

private:
    struct Entry {
        py::object function;
        py::object code;
        T value;
    };
    std::vector<Entry> entries_;
    std::size_t most_;
    bool follows_wrapped_;
};

// ---------------------------------------------------------------- modules

// Logger named after a module; records carry the C++ file and line.
class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}

    bool enabled(int level) const;
    void log(int level, const std::string& message, py::object exc_info = py::none(),
             std::source_location where = std::source_location::current()) const {
        if (enabled(level)) {
            emit(level, message, std::move(exc_info), where);
        }
    }
    void debug(const std::string& m, std::source_location w = std::source_location::current()) const {
        log(10, m, py::none(), w);
    }
    // The message is built only when a debug record would be handled.
    template <class F>
    void debug_lazy(F message, std::source_location w = std::source_location::current()) const {
        if (enabled(10)) {
            emit(10, message(), py::none(), w);
        }
    }
    void info(const std::string& m, std::source_location w = std::source_location::current()) const {
        log(20, m, py::none(), w);
    }
    void warning(const std::string& m, std::source_location w = std::source_location::current()) const {
        log(30, m, py::none(), w);
    }
    void error(const std::string& m, std::source_location w = std::source_location::current()) const {
        log(40, m, py::none(), w);
    }

private:
    // logging.getLogger(name), which gives the same logger for a name on
    // every call: looked up once per process (a forked one inherits it).
    py::handle logger() const;
    void emit(int level, const std::string& message, py::object exc_info, std::source_location where) const;

    std::string name_;
    mutable PyObject* logger_ = nullptr;  // never released: outlives the interpreter on purpose
};

// obj.method() with the error indicator kept as it was, and any error of the
// call dropped: safe in a destructor while an exception unwinds.
void call_quietly(const py::object& obj, const char* method);

// The run's handling of signal requests where the host keeps one beside the
// interrupt handler it restores (halvo.utils.sig_handlers: the record
// `requests`, `SignalsBlocked`, `handled_at_fork`, `KILL_LANDS`,
// `KILL_WAIT_ON_REQUEST`, `RESEND_EVERY`, `wrap_up_begins`); on a host without
// them, a neutral one: no request is ever made, check() does nothing,
// time_left(s, ...) gives s back, steps mark nothing, no wake descriptor,
// nothing blocked, nothing handled at a fork. Looked up once per process.
py::handle run_signals();

// A step that a signal request must not break into (run_signals()):
// a request that comes while the main thread is inside it is taken where the
// outermost step ends: in leave(), which may raise it, or, when an exception
// leaves the step, at the next instruction the main thread runs.
class SignalStep {
public:
    SignalStep();
    ~SignalStep();
    void leave();
    SignalStep(const SignalStep&) = delete;
    SignalStep& operator=(const SignalStep&) = delete;

private:
    py::object requests_;
};

// An optional report (the HTML log page, the JUnit report) asks at its
// steps whether the end's one deadline after a signal request leaves it time;
// when it does not, check() raises and the report is not written. Cheap: it
// asks the host every 512th call, where the host keeps such a deadline.
class EndDeadline {
public:
    void check();

private:
    std::size_t calls_ = 0;
};

// Module boilerplate: the infrastructure marker and the module logger.
void init_module(py::module_& m);

// The legacy one-dash / two-dash option forms of one destination:
// option(true, "job_uid") is "-job_uid", option(false, "job_uid") "--job-uid".
std::string option(bool legacy_cli, std::string_view dest);

// The module, imported if it is not loaded yet.
py::object loaded(const char* module);

// `from module import name`, for the outside names a module binds when it
// loads: a missing name is the ImportError that statement raises ("cannot
// import name 'X' from 'module'"), not an AttributeError.
py::object import_name(const char* module, const char* name);

// Module attribute read at call time, so callers and tests may replace it.
py::object late(const char* module, const char* name);
// The same with the names as Python texts, for callers that keep them made.
py::object late(const py::handle& module, const py::handle& name);

// getattr(obj, name, fallback): only a missing attribute falls back; any
// other failure of the lookup propagates. A null fallback marks "absent".
py::object attr_or(const py::handle& obj, const char* name, py::object fallback);
py::object attr_or(const py::handle& obj, const py::handle& name, py::object fallback);

// obj.name, read straight from the mapping when obj is a dict whose keys read
// as attributes (the result tree's nodes); for names that are no dict method.
py::object field(const py::handle& obj, const char* name);

// Runs body while `resource` is open and closes it on every way out. After a
// failed body the body's error is the one that counts; after a successful
// one a failing close is reported (a text file may lose its last write there).
template <class F>
void closing(const py::object& resource, F body) {
    try {
        body();
    } catch (...) {
        try {
            resource.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    resource.attr("close")();
}

// Writes `text` to the file `path` so that it appears under its name only
// when complete: written beside it, then renamed over it. `encoding` null
// writes text without naming one (the platform's), "" writes `text` as bytes.
// On failure nothing is left but what was there before, and an OSError says
// in one line which file could not be written and why.
void replace_file(const py::object& path, const py::object& text, const char* encoding = "utf-8");
// The same for a file that `write` writes into the open stream it is given.
void replace_file_with(const py::object& path, const char* encoding, const std::function<void(const py::object&)>& write);

// str(obj) as std::string.
std::string str(const py::handle& obj);

// Python's % formatting: fmt % value, for texts the system defines that way.
std::string percent(const std::string& fmt, const py::handle& value);

}  // namespace glue
