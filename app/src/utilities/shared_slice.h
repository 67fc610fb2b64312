#pragma once

#include <QByteArray>

namespace kovra {

// A QByteArray that shares `whole`'s storage for bytes [pos, pos + len)
// instead of copying them; writing to either side detaches as usual. Large
// bodies travel as such slices: a copy of every received byte showed in
// profiles.
inline QByteArray sharedSlice(const QByteArray& whole, qsizetype pos, qsizetype len) {
    QByteArray::DataPointer view = const_cast<QByteArray&>(whole).data_ptr();  // takes a reference
    view.ptr += pos;
    view.size = len;
    return QByteArray(std::move(view));
}

}  // namespace kovra
