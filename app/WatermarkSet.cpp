#include "app/WatermarkSet.h"

#include <algorithm>

void TWatermarkSet::Set(int index, const TWatermark& value) {
    if (index < 0 || index >= Count() || FItems[size_t(index)] == value) return;
    FItems[size_t(index)] = value;
    emit ItemChanged(index);
}

int TWatermarkSet::Insert(int index, const TWatermark& value) {
    index = std::clamp(index, 0, Count());
    FItems.insert(FItems.begin() + index, value);
    emit Inserted(index);
    emit ListChanged();
    return index;
}

void TWatermarkSet::Remove(int index) {
    if (index < 0 || index >= Count()) return;
    FItems.erase(FItems.begin() + index);
    emit Removed(index);
    emit ListChanged();
}

void TWatermarkSet::Move(int from, int to) {
    if (from < 0 || from >= Count() || to < 0 || to >= Count() || from == to) return;
    TWatermark moving = std::move(FItems[size_t(from)]);
    FItems.erase(FItems.begin() + from);
    FItems.insert(FItems.begin() + to, std::move(moving));
    emit Moved(from, to);
    emit ListChanged();
}

void TWatermarkSet::Reset(std::vector<TWatermark> items) {
    FItems = std::move(items);
    emit WasReset();
    emit ListChanged();
}
