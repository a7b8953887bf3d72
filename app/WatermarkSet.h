// The watermark set of the main window as a document, apart from the widgets that show and
// edit it: an ordered list of TWatermark values. Every change goes through Set, Insert, Remove,
// Move or Reset and is announced, so views follow it and an undo command per change (the old
// and the new value) or a queue of files can be built on it. Main thread only.
#pragma once

#include "compose/Watermark.h"

#include <QObject>

#include <vector>

class TWatermarkSet : public QObject {
    Q_OBJECT
public:
    explicit TWatermarkSet(QObject* parent = nullptr) : QObject(parent) {}

    int Count() const { return int(FItems.size()); }
    // Index must be valid.
    const TWatermark& At(int index) const { return FItems.at(size_t(index)); }
    const std::vector<TWatermark>& Items() const { return FItems; }

    // Replaces item `index`; announces ItemChanged when the value differs.
    void Set(int index, const TWatermark& value);
    // Inserts before `index` (clamped; Count() appends); returns the new item's index.
    int Insert(int index, const TWatermark& value);
    void Remove(int index);
    // Moves item `from` to `to`; both must be valid.
    void Move(int from, int to);
    void Reset(std::vector<TWatermark> items);

signals:
    // One item's value changed (its place in the list did not).
    void ItemChanged(int index);
    // An item came in at `index`, went from `index`, moved from one place to another; or all
    // were replaced (Reset). ListChanged follows each of them.
    void Inserted(int index);
    void Removed(int index);
    void Moved(int from, int to);
    void WasReset();
    void ListChanged();

private:
    std::vector<TWatermark> FItems;
};
