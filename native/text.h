// Texts: log lines joined as an f-string joins its pieces and written
// through the module's `logger`, and the digit filter of phone numbers.
#pragma once

#include "native/function.h"

namespace mirevo {

// format(piece, "")
nb::object format_piece(PyObject *piece);
// "".join(texts), for exact str texts.
nb::object concat_texts(const nb::object *texts, std::size_t count);

// f"{piece}{piece}...": each piece formatted as format(piece, "") would.
template <class... Pieces>
nb::object join_text(const Pieces &...pieces) {
    const nb::object texts[] = {format_piece(ptr_of(pieces))...};
    return concat_texts(texts, sizeof...(Pieces));
}

// logger.<level>(text), with `logger` looked up in the function's module.
void log(NativeFunction *fn, PyObject *level, nb::handle text);
inline void log(NativeFunction *fn, PyObject *level, const Constant &text) {
    log(fn, level, nb::handle(text.ptr()));
}

// "".join(filter(str.isdigit, value)), with both names looked up as a
// Python function looks them up, and a direct scan of an exact str when
// both are the builtins.
nb::object digits_of(NativeFunction *fn, nb::handle value);

}  // namespace mirevo
