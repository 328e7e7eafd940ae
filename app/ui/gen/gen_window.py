#!/usr/bin/env python3
"""Writes the window's typed C++ facade and its QML declarations from window_table.py.

usage: gen_window.py <out_dir>
Outputs: window_generated.h, window_generated.cpp. The QML singletons Root,
I18n and PartyUi are QObjects with typed properties, registered in the
Quellmont module so qmllint knows every name.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_table as t  # noqa: E402

CPP_VALUE = {"string": "std::string", "bool": "bool", "int": "std::int32_t",
             "float": "float", "image": "QImage", "color": "QColor", "gpu_frame": "GpuFrame"}
CPP_ARG = {"string": "const std::string&", "bool": "bool", "int": "std::int32_t",
           "float": "float"}
CPP_SET_ARG = {"string": "std::string_view", "bool": "bool", "int": "std::int32_t",
               "float": "float", "image": "const QImage&", "color": "const QColor&",
               "gpu_frame": "const GpuFrame&"}
# The property types QML sees; float is a QML real (double).
QT_TYPE = {"string": "QString", "bool": "bool", "int": "int", "float": "double",
           "image": "QImage", "color": "QColor", "gpu_frame": "GpuFrame"}
QT_ARG = {"string": "const QString&", "bool": "bool", "int": "int", "float": "double",
          "image": "const QImage&", "color": "const QColor&", "gpu_frame": "const GpuFrame&"}
# Facade value -> property value, property value -> facade value.
TO_QT = {"string": "detail::qstr({})", "bool": "{}", "int": "{}", "float": "static_cast<double>({})",
         "image": "{}", "color": "{}", "gpu_frame": "{}"}
FROM_QT = {"string": "{}.toStdString()", "bool": "{}", "int": "static_cast<std::int32_t>({})",
           "float": "static_cast<float>({})", "image": "{}", "color": "{}", "gpu_frame": "{}"}
# Equal values are not written again, so bindings are not woken for nothing;
# pictures compare by identity (cacheKey), never pixel by pixel.
SAME = {"image": "{a}.cacheKey() == {b}.cacheKey()", "gpu_frame": "{a}.same({b})"}
# Types QML reads as a QVariant, undefined while empty.
VARIANT_NULL = {"image": "{}.isNull()", "gpu_frame": "{}.is_null()"}
# What QML gets of such a value.
VARIANT_VALUE = {"image": "{}", "gpu_frame": "{}.weakly()"}
ROW_NAMES = [name for name, _ in t.ROWS]


def is_list(ty):
    return ty.startswith("list:")


def list_of(ty):
    return ty.split(":", 1)[1]


def cpp_default(ty, value):
    if ty == "string":
        return "" if value is None else f"QString::fromUtf8({json.dumps(value, ensure_ascii=False)})"
    if ty == "bool":
        return "true" if value else "false"
    if ty in ("int", "float"):
        return repr(value or 0)
    if ty == "color":
        return "QColor(Qt::black)" if value is None else f"QColor(QStringLiteral({json.dumps(value)}))"
    return ""


def check_table():
    assert len(t.CALLBACKS) == 49, len(t.CALLBACKS)
    assert len(t.PARTY_CALLBACKS) == 10
    assert len(t.ROWS) == 14
    names = [p[0] for p in t.PROPERTIES]
    assert len(names) == len(set(names)), "duplicate property"
    for _, ty, _ in t.PROPERTIES + t.PARTY_PROPERTIES:
        assert is_list(ty) and list_of(ty) in ROW_NAMES or ty in CPP_VALUE, ty


def handler_type(args):
    return "std::function<void(" + ", ".join(CPP_ARG[a[1]] for a in args) + ")>"


def slot_type(args):
    return "ui::CallbackSlot<" + ", ".join(CPP_ARG[a[1]] for a in args) + ">"


def params(args):
    return ", ".join(f"{CPP_ARG[ty]} {name}" for name, ty in args)


def call_args(args):
    return ", ".join(name for name, _ in args)


def dispatch_args(args):
    return ", ".join(
        "ui::detail::arg_" + ty + f"(args, {i})" for i, (_, ty) in enumerate(args))


# ---------------------------------------------------------------- C++ header
def header_rows(out):
    for name, fields in t.ROWS:
        out.append(f"struct {name} {{")
        for fname, ty in fields:
            if is_list(ty):
                out.append(f"  RowList<{list_of(ty)}> {fname};")
            else:
                init = {"bool": "{false}", "int": "{0}", "float": "{0.0f}"}.get(ty, "")
                out.append(f"  {CPP_VALUE[ty]} {fname}{init};")
        out.append("};\n")
    for name, _ in t.ROWS:
        out.append(f"template <> struct RowTraits<{name}> {{")
        out.append("  static const QHash<int, QByteArray>& roles();")
        out.append(f"  static QVariant get(const {name}& row, int role);")
        out.append("};")
    out.append("")


def header_props(out, props, indent="  "):
    for name, ty, _ in props:
        if is_list(ty):
            row = list_of(ty)
            out.append(f"{indent}RowModel<{row}>& {name}_model() {{ return *m_{name}_; }}")
            out.append(f"{indent}void set_{name}(std::vector<{row}> rows) {{ m_{name}_->set_rows(std::move(rows)); }}")
        else:
            out.append(f"{indent}{CPP_VALUE[ty]} {name}() const;")
            out.append(f"{indent}void set_{name}({CPP_SET_ARG[ty]} value);")


def header_callbacks(out, cbs):
    for name, args in cbs:
        out.append(f"  void on_{name}({handler_type(args)} handler) {{ cb_{name}_.set(std::move(handler)); }}")
        out.append(f"  void invoke_{name}({params(args)}) {{ cb_{name}_.fire({call_args(args)}); }}")
    out.append("  // Drops every handler and what it holds (at shutdown, before the")
    out.append("  // runtime those holders use goes). Not from inside a handler.")
    out.append("  void clear_handlers() {")
    for name, _ in cbs:
        out.append(f"    cb_{name}_.set({{}});")
    out.append("  }")


def header_members(out, props, cbs):
    for name, ty, _ in props:
        if is_list(ty):
            out.append(f"  std::unique_ptr<RowModel<{list_of(ty)}>> m_{name}_;")
    for name, args in cbs:
        out.append(f"  {slot_type(args)} cb_{name}_;")


def qobject_class(out, cls, owner, props, cbs, comment):
    """The QObject QML sees: typed properties with storage, the row models of
    the owner, and one invokable per callback that fires the owner's slot."""
    out += comment
    out += [f"class {cls} final : public QObject {{", "  Q_OBJECT"]
    for name, ty, _ in props:
        if is_list(ty):
            out.append(f"  Q_PROPERTY(QAbstractItemModel* {name} READ {name} CONSTANT)")
        elif ty in VARIANT_NULL:
            # No QML types: QML reads the value, or undefined without one.
            out.append(f"  Q_PROPERTY(QVariant {name} READ {name}_value NOTIFY {name}Changed)")
        else:
            out.append(f"  Q_PROPERTY({QT_TYPE[ty]} {name} READ {name} WRITE set_{name} NOTIFY {name}Changed)")
    out += ["", " public:", f"  explicit {cls}({owner}& owner);", ""]
    for name, ty, _ in props:
        if is_list(ty):
            out.append(f"  QAbstractItemModel* {name}() const;")
        else:
            out.append(f"  {QT_TYPE[ty]} {name}() const {{ return {name}_; }}")
            if ty in VARIANT_NULL:
                null = VARIANT_NULL[ty].format(f"{name}_")
                value = VARIANT_VALUE[ty].format(f"{name}_")
                out.append(f"  QVariant {name}_value() const {{ return {null} ? QVariant() : QVariant::fromValue({value}); }}")
            out.append(f"  void set_{name}({QT_ARG[ty]} value);")
    out.append("")
    for name, args in cbs:
        ps = ", ".join(f"const QVariant& {a} = {{}}" for a, _ in args)
        out.append(f"  Q_INVOKABLE void {name}({ps});")
    out += ["", " Q_SIGNALS:"]
    for name, ty, _ in props:
        if not is_list(ty):
            out.append(f"  void {name}Changed();")
    out += ["", " private:", f"  {owner}& owner_;"]
    for name, ty, default in props:
        if not is_list(ty):
            init = cpp_default(ty, default)
            out.append(f"  {QT_TYPE[ty]} {name}_" + (f"{{{init}}};" if init else ";"))
    out += ["};", ""]


def singleton_wrapper(out, cls, qml_name):
    out += [f"// Makes {cls} the QML singleton \"{qml_name}\": each engine gets the",
            "// instance install_globals() gave it; the application keeps ownership.",
            f"struct {cls}Singleton {{",
            "  Q_GADGET",
            f"  QML_FOREIGN(ui::{cls})",
            f"  QML_NAMED_ELEMENT({qml_name})",
            "  QML_SINGLETON",
            "",
            " public:",
            f"  static {cls}* create(QQmlEngine* engine, QJSEngine*);",
            "};", ""]


def gen_header():
    out = ["// Generated by app/ui/gen/gen_window.py from window_table.py. Do not edit.",
           "#pragma once", "",
           "#include <cstdint>", "#include <functional>", "#include <memory>",
           "#include <string>", "#include <string_view>", "#include <vector>", "",
           "#include <QAbstractItemModel>", "#include <QColor>", "#include <QImage>",
           "#include <QObject>", "#include <QString>", "#include <QVariant>", "#include <QtQml/qqml.h>", "",
           '#include "gpu_frame.h"', '#include "window/window_rows.h"', "",
           "class QJSEngine;", "class QQmlEngine;", "", "namespace ui {", "",
           "class WindowInterface;", "class PartyUi;", ""]
    header_rows(out)
    qobject_class(out, "RootObject", "WindowInterface", t.PROPERTIES, t.CALLBACKS,
                  ["// \"Root\" in QML: the root component's properties and callbacks, shared",
                   "// by every page. Event-loop thread only."])
    qobject_class(out, "PartyObject", "PartyUi", t.PARTY_PROPERTIES, t.PARTY_CALLBACKS,
                  ["// \"PartyUi\" in QML: the watch-party global. Event-loop thread only."])
    out += ["// \"I18n\" in QML: the language and every translated text. Event-loop thread only.",
            "class I18nObject final : public QObject {", "  Q_OBJECT",
            "  Q_PROPERTY(QString lang READ lang WRITE set_lang NOTIFY langChanged)",
            "  Q_PROPERTY(bool is_cs READ is_cs NOTIFY langChanged)"]
    for name, _, _ in t.TEXTS:
        out.append(f"  Q_PROPERTY(QString {name} READ {name} NOTIFY langChanged)")
    out += ["", " public:", "  QString lang() const { return lang_; }",
            "  void set_lang(const QString& lang);",
            '  bool is_cs() const { return lang_ == QLatin1String("cs"); }']
    for i, (name, _, _) in enumerate(t.TEXTS):
        out.append(f"  QString {name}() const {{ return text({i}); }}")
    out += ["", " Q_SIGNALS:", "  void langChanged();", "",
            " private:", "  QString text(int index) const;",
            '  QString lang_{QStringLiteral("en")};', "};", ""]
    singleton_wrapper(out, "RootObject", "Root")
    singleton_wrapper(out, "PartyObject", "PartyUi")
    singleton_wrapper(out, "I18nObject", "I18n")

    out += ["// Typed access to the root component: one getter and setter per property,",
            "// on_<callback> to register its single handler, invoke_<callback> to fire it.",
            "// Event-loop thread only. List properties are row models owned here.",
            "class WindowInterface {",
            " public:",
            "  WindowInterface(const WindowInterface&) = delete;",
            "  WindowInterface& operator=(const WindowInterface&) = delete;", ""]
    header_props(out, t.PROPERTIES)
    out.append("")
    header_callbacks(out, t.CALLBACKS)
    out += ["",
            "  std::string get_username() const { return username(); }",
            "  std::string get_password() const { return password(); }", "",
            "  // The object QML sees as Root (tests, native items).",
            "  RootObject* qml_root() const { return root_.get(); }",
            "  // The row model behind a list property by its name, or null.",
            "  QObject* model_by_name(std::string_view name) const;",
            "  // Fires callback number `index` (declaration order) with QML arguments.",
            "  void dispatch(int index, const QVariantList& args);",
            "  static const std::vector<std::string>& callback_names();",
            "  // Whether callback `name` has a handler; false for an unknown name.",
            "  bool has_handler(std::string_view name) const;", "",
            "  WindowInterface();",
            "  ~WindowInterface();", "",
            " private:"]
    header_members(out, t.PROPERTIES, t.CALLBACKS)
    out += ["  std::unique_ptr<RootObject> root_;", "};", ""]

    out += ["// The translated-text global. Event-loop thread only.",
            "class I18n {",
            " public:",
            "  I18n();",
            "  ~I18n();",
            "  I18n(const I18n&) = delete;",
            "  I18n& operator=(const I18n&) = delete;",
            "  std::string lang() const;",
            "  void set_lang(std::string_view lang);",
            "  bool is_cs() const;"]
    for name, _, _ in t.TEXTS:
        out.append(f"  std::string {name}() const;")
    out += ["  struct Text { const char* name; const char* en; const char* cs; };",
            "  static const std::vector<Text>& texts();",
            "  // The object QML sees as I18n.",
            "  I18nObject* qml_object() const { return object_.get(); }", "",
            " private:",
            "  std::unique_ptr<I18nObject> object_;",
            "};", ""]

    out += ["// The watch-party global: properties, row models and ten single-handler",
            "// callbacks. Event-loop thread only.",
            "class PartyUi {",
            " public:",
            "  PartyUi();",
            "  ~PartyUi();",
            "  PartyUi(const PartyUi&) = delete;",
            "  PartyUi& operator=(const PartyUi&) = delete;", ""]
    header_props(out, t.PARTY_PROPERTIES)
    out.append("")
    header_callbacks(out, t.PARTY_CALLBACKS)
    out += ["",
            "  QObject* model_by_name(std::string_view name) const;",
            "  void dispatch(int index, const QVariantList& args);",
            "  static const std::vector<std::string>& callback_names();",
            "  bool has_handler(std::string_view name) const;",
            "  // The object QML sees as PartyUi.",
            "  PartyObject* qml_object() const { return object_.get(); }", "",
            " private:"]
    header_members(out, t.PARTY_PROPERTIES, t.PARTY_CALLBACKS)
    out += ["  std::unique_ptr<PartyObject> object_;", "};", "",
            "// Hands `engine` the three globals its Root, I18n and PartyUi resolve to;",
            "// before anything is loaded. They must outlive the engine's objects.",
            "void install_globals(QQmlEngine& engine, RootObject* root, I18nObject* i18n, PartyObject* party);",
            "", "}  // namespace ui", ""]
    return "\n".join(out)


# ---------------------------------------------------------------- C++ source
def source_rows(out):
    for name, fields in t.ROWS:
        out.append(f"const QHash<int, QByteArray>& RowTraits<{name}>::roles() {{")
        out.append("  static const QHash<int, QByteArray> r{")
        for i, (fname, _) in enumerate(fields):
            out.append(f'      {{kFirstRole + {i}, "{fname}"}},')
        out.append("  };")
        out.append("  return r;")
        out.append("}")
        out.append(f"QVariant RowTraits<{name}>::get(const {name}& row, int role) {{")
        out.append("  switch (role - kFirstRole) {")
        for i, (fname, ty) in enumerate(fields):
            out.append(f"    case {i}: return detail::to_variant(row.{fname});")
        out.append("    default: return {};")
        out.append("  }")
        out.append("}")
    out.append("")


def source_qobject(out, cls, owner, props, cbs):
    out.append(f"{cls}::{cls}({owner}& owner) : owner_(owner) {{}}\n")
    for name, ty, _ in props:
        if is_list(ty):
            out.append(f"QAbstractItemModel* {cls}::{name}() const {{ return &owner_.{name}_model(); }}")
            continue
        same = SAME.get(ty, "{a} == {b}").format(a="value", b=f"{name}_")
        out.append(f"void {cls}::set_{name}({QT_ARG[ty]} value) {{")
        out.append(f"  if ({same}) return;")
        out.append(f"  {name}_ = value;")
        out.append(f"  Q_EMIT {name}Changed();")
        out.append("}")
    for i, (name, args) in enumerate(cbs):
        ps = ", ".join(f"const QVariant& {a}" for a, _ in args)
        out.append(f"void {cls}::{name}({ps}) {{ owner_.dispatch({i}, {{{', '.join(a for a, _ in args)}}}); }}")
    out.append("")


def source_facade_props(out, cls, obj, props):
    for name, ty, _ in props:
        if is_list(ty):
            continue
        get = FROM_QT[ty].format(f"{obj}->{name}()")
        out.append(f"{CPP_VALUE[ty]} {cls}::{name}() const {{ return {get}; }}")
        out.append(f"void {cls}::set_{name}({CPP_SET_ARG[ty]} value) {{ "
                   f"{obj}->set_{name}({TO_QT[ty].format('value')}); }}")
    out.append("")


def source_models(out, cls, props, cbs, obj_cls):
    out.append(f"{cls}::{cls}() {{")
    for name, ty, _ in props:
        if is_list(ty):
            out.append(f"  m_{name}_ = std::make_unique<RowModel<{list_of(ty)}>>();")
    out.append(f"  {'root_' if cls == 'WindowInterface' else 'object_'} = std::make_unique<{obj_cls}>(*this);")
    out.append("}")
    out.append(f"{cls}::~{cls}() = default;\n")
    out.append(f"QObject* {cls}::model_by_name(std::string_view name) const {{")
    for name, ty, _ in props:
        if is_list(ty):
            out.append(f'  if (name == "{name}") return m_{name}_.get();')
    out.append("  return nullptr;")
    out.append("}\n")
    out.append(f"void {cls}::dispatch(int index, const QVariantList& args) {{")
    out.append("  switch (index) {")
    for i, (name, args) in enumerate(cbs):
        out.append(f"    case {i}: invoke_{name}({dispatch_args(args)}); break;")
    out.append("    default: break;")
    out.append("  }")
    out.append("}\n")
    out.append(f"bool {cls}::has_handler(std::string_view name) const {{")
    for name, _ in cbs:
        out.append(f'  if (name == "{name}") return cb_{name}_.has_handler();')
    out.append("  return false;")
    out.append("}\n")
    out.append(f"const std::vector<std::string>& {cls}::callback_names() {{")
    out.append("  static const std::vector<std::string> n{")
    for name, _ in cbs:
        out.append(f'      "{name}",')
    out.append("  };")
    out.append("  return n;")
    out.append("}\n")


def source_singletons(out):
    for i, cls in enumerate(["RootObject", "I18nObject", "PartyObject"]):
        out.append(f"{cls}* {cls}Singleton::create(QQmlEngine* engine, QJSEngine*) {{")
        out.append(f"  auto* object = qobject_cast<{cls}*>(engine->property(kGlobalKeys[{i}]).value<QObject*>());")
        out.append("  if (object != nullptr) QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);")
        out.append("  return object;")
        out.append("}")
    out += ["",
            "void install_globals(QQmlEngine& engine, RootObject* root, I18nObject* i18n, PartyObject* party) {",
            "  QObject* objects[] = {root, i18n, party};",
            "  for (int i = 0; i < 3; ++i) engine.setProperty(kGlobalKeys[i], QVariant::fromValue(objects[i]));",
            "}", ""]


def gen_source():
    out = ["// Generated by app/ui/gen/gen_window.py from window_table.py. Do not edit.",
           '#include "window_generated.h"', "",
           "#include <QJSEngine>", "#include <QQmlEngine>", "#include <QVariant>", "",
           '#include "window_values.h"', "",
           "namespace ui {", "",
           "namespace {", "constexpr int kFirstRole = Qt::UserRole + 1;",
           'constexpr const char* kGlobalKeys[] = {"_quellmont_root", "_quellmont_i18n", "_quellmont_party"};',
           "}  // namespace", ""]
    source_rows(out)
    source_qobject(out, "RootObject", "WindowInterface", t.PROPERTIES, t.CALLBACKS)
    source_qobject(out, "PartyObject", "PartyUi", t.PARTY_PROPERTIES, t.PARTY_CALLBACKS)
    source_models(out, "WindowInterface", t.PROPERTIES, t.CALLBACKS, "RootObject")
    source_facade_props(out, "WindowInterface", "root_", t.PROPERTIES)
    source_models(out, "PartyUi", t.PARTY_PROPERTIES, t.PARTY_CALLBACKS, "PartyObject")
    source_facade_props(out, "PartyUi", "object_", t.PARTY_PROPERTIES)

    out += ["void I18nObject::set_lang(const QString& lang) {",
            "  if (lang == lang_) return;",
            "  lang_ = lang;",
            "  Q_EMIT langChanged();",
            "}",
            "QString I18nObject::text(int index) const {",
            "  const auto& t = I18n::texts()[static_cast<std::size_t>(index)];",
            "  return QString::fromUtf8(is_cs() ? t.cs : t.en);",
            "}", "",
            "I18n::I18n() : object_(std::make_unique<I18nObject>()) {}",
            "I18n::~I18n() = default;",
            "std::string I18n::lang() const { return object_->lang().toStdString(); }",
            "void I18n::set_lang(std::string_view lang) { object_->set_lang(detail::qstr(lang)); }",
            "bool I18n::is_cs() const { return object_->is_cs(); }"]
    for name, _, _ in t.TEXTS:
        out.append(f"std::string I18n::{name}() const {{ return object_->{name}().toStdString(); }}")
    out.append("const std::vector<I18n::Text>& I18n::texts() {")
    out.append("  static const std::vector<Text> all{")
    for name, en, cs in t.TEXTS:
        out.append(f"      {{{json.dumps(name)}, {json.dumps(en, ensure_ascii=False)}, "
                   f"{json.dumps(cs, ensure_ascii=False)}}},")
    out.append("  };")
    out.append("  return all;")
    out.append("}\n")
    source_singletons(out)
    out += ["}  // namespace ui", ""]
    return "\n".join(out)


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    check_table()
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    files = {"window_generated.h": gen_header(), "window_generated.cpp": gen_source()}
    for name, text in files.items():
        write(os.path.join(out_dir, name), text)


if __name__ == "__main__":
    main()
