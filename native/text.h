// Texts: log lines joined as an f-string joins its pieces and written
// through the module's `logger`, and the digit filter of phone numbers.
#pragma once

#include <type_traits>
#include <utility>

#include "native/calls.h"
#include "native/function.h"

namespace mirevo {

// format(piece, "")
nb::object format_piece(PyObject *piece);
// "".join(texts), for exact str texts.
nb::object concat_texts(const nb::object *texts, std::size_t count);

// A piece of a text that is made when the text reaches it: an expression
// of an f-string that runs Python code, such as an attribute read or a
// slice, made by `make()`.
template <class Make>
struct Later {
    Make make;
};
template <class Make>
Later<Make> later(Make make) {
    return {std::move(make)};
}

// format(piece, ""), for an object or a Later piece.
template <class Piece>
nb::object formatted(const Piece &piece) {
    return format_piece(ptr_of(piece));
}
template <class Make>
nb::object formatted(const Later<Make> &piece) {
    return format_piece(nb::object(piece.make()).ptr());
}

// f"{piece}{piece}...": each piece, from left to right, made and formatted
// as format(piece, "") would.
template <class... Pieces>
nb::object join_text(const Pieces &...pieces) {
    const nb::object texts[] = {formatted(pieces)...};
    return concat_texts(texts, sizeof...(Pieces));
}

// logger.<level>, with `logger` looked up in the function's module.
Method logger_method(NativeFunction *fn, PyObject *level);

// logger.<level>(make_text()), in the order of `logger.<level>(f"...")`:
// the method is fetched before the text is made.
template <class MakeText>
    requires(std::is_invocable_v<MakeText &> &&
             !std::is_base_of_v<nb::handle, std::remove_cvref_t<MakeText>>)
void log(NativeFunction *fn, PyObject *level, MakeText &&make_text) {
    Method method = logger_method(fn, level);
    method(make_text());
}
// logger.<level>(text)
inline void log(NativeFunction *fn, PyObject *level, const Constant &text) {
    logger_method(fn, level)(text.ptr());
}

// "".join(filter(str.isdigit, value)), with both names looked up as a
// Python function looks them up, and a direct scan of an exact str when
// both are the builtins.
nb::object digits_of(NativeFunction *fn, nb::handle value);

}  // namespace mirevo
