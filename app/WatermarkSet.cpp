/*
 * Keeps an ordered list of watermarks and records each user action as a command on a QUndoStack.
 * The commands change the list only through Set, Insert, Remove, Move or ReplaceItems, and those
 * steps emit the change signals. So the first redo run by push, and every later undo or redo,
 * notify the views in the same way. The commands hold copies of indexes and values, not references
 * into the list, which is why TransformAll rewrites them along with the live items. Edits of one
 * kind, item and merge session fold into one entry.
 */
#include "app/WatermarkSet.h"

#include <QUndoStack>

#include <algorithm>

// ---- the commands ----

namespace {

using TChange = std::function<void(TWatermark&)>;

// A command of the set's history. Its first redo is the action itself; later undos and redos
// announce the item they bring back, so the views select it.
class TSetCommandBase : public QUndoCommand {
public:
    TSetCommandBase(TWatermarkSet& set, const QString& what) : QUndoCommand(what), FSet(set) {}

    void redo() final {
        const int index = Do();
        // push runs redo once to perform the action itself, so Restored is kept for later replays.
        // A -1 from Do, as after a removal, announces nothing.
        if (FDoneOnce && index >= 0) emit FSet.Restored(index);
        FDoneOnce = true;
    }
    void undo() final {
        const int index = Undo();
        if (index >= 0) emit FSet.Restored(index);
    }
    // The values the command holds, changed as the items were (TransformAll).
    virtual void Transform(const TChange& change) = 0;

protected:
    // Return the item to show afterwards (-1: none).
    virtual int Do() = 0;
    virtual int Undo() = 0;

    TWatermarkSet& FSet;

private:
    bool FDoneOnce = false;
};

class TAddCommand : public TSetCommandBase {
public:
    // The index is clamped against the count before insertion, so Index() equals the slot that
    // Insert will fill and that Undo removes. For example, index 9 on a 3-item set becomes 3.
    TAddCommand(TWatermarkSet& set, int index, const TWatermark& value, const QString& what)
        : TSetCommandBase(set, what), FIndex(std::clamp(index, 0, set.Count())), FValue(value) {}
    int Index() const { return FIndex; }
    void Transform(const TChange& change) override { change(FValue); }

protected:
    int Do() override { return FSet.Insert(FIndex, FValue); }
    int Undo() override {
        FSet.Remove(FIndex);
        return -1;
    }

private:
    int FIndex;
    TWatermark FValue;
};

class TDeleteCommand : public TSetCommandBase {
public:
    // At needs a valid index, which Delete checks first. The value is copied now so that Undo can
    // reinsert it at the same place.
    TDeleteCommand(TWatermarkSet& set, int index, const QString& what)
        : TSetCommandBase(set, what), FIndex(index), FValue(set.At(index)) {}
    void Transform(const TChange& change) override { change(FValue); }

protected:
    int Do() override {
        FSet.Remove(FIndex);
        return -1;
    }
    int Undo() override { return FSet.Insert(FIndex, FValue); }

private:
    int FIndex;
    TWatermark FValue;
};

class TReorderCommand : public TSetCommandBase {
public:
    TReorderCommand(TWatermarkSet& set, int from, int to, const QString& what)
        : TSetCommandBase(set, what), FFrom(from), FTo(to) {}
    void Transform(const TChange&) override {}

protected:
    int Do() override {
        FSet.Move(FFrom, FTo);
        return FTo;
    }
    int Undo() override {
        FSet.Move(FTo, FFrom);
        return FFrom;
    }

private:
    int FFrom, FTo;
};

constexpr int kEditCommandId = 1;

class TEditCommand : public TSetCommandBase {
public:
    TEditCommand(TWatermarkSet& set, int index, const TWatermark& before, const TWatermark& after,
                 const QString& what, TEditKind kind, int session)
        : TSetCommandBase(set, what), FIndex(index), FBefore(before), FAfter(after), FKind(kind),
          FSession(session) {}

    // Returning -1 keeps ekNone commands, those from Commit included, out of QUndoStack's merging.
    int id() const override { return FKind == ekNone ? -1 : kEditCommandId; }
    bool mergeWith(const QUndoCommand* other) override {
        const auto* next = dynamic_cast<const TEditCommand*>(other);
        if (!next || next->FIndex != FIndex || next->FKind != FKind || next->FSession != FSession)
            return false;
        // The older command keeps its own FBefore and takes the newer one's end value. So the
        // steps A to B, B to C and C to D become one command from A to D, which a single undo
        // reverses.
        FAfter = next->FAfter;
        // Back where it started: the command goes (the history drops it).
        setObsolete(FAfter == FBefore);
        // push has already run the newer command's redo, so the item already holds FBefore and
        // nothing needs undoing.
        return true;
    }
    void Transform(const TChange& change) override {
        change(FBefore);
        change(FAfter);
    }

protected:
    int Do() override {
        FSet.Set(FIndex, FAfter);
        return FIndex;
    }
    int Undo() override {
        FSet.Set(FIndex, FBefore);
        return FIndex;
    }

private:
    int FIndex;
    TWatermark FBefore, FAfter;
    TEditKind FKind;
    int FSession;
};

}  // namespace

// This class sits outside the anonymous namespace because the header befriends TReplaceCommand at
// namespace scope. That friendship is how it can call the private ReplaceItems.
class TReplaceCommand : public TSetCommandBase {
public:
    TReplaceCommand(TWatermarkSet& set, std::vector<TWatermark> items, const QString& what)
        : TSetCommandBase(set, what), FBefore(set.Items()), FAfter(std::move(items)) {}
    void Transform(const TChange& change) override {
        for (auto* items : {&FBefore, &FAfter})
            for (TWatermark& w : *items)
                change(w);
    }

protected:
    int Do() override {
        FSet.ReplaceItems(FAfter);
        return FAfter.empty() ? -1 : 0;
    }
    int Undo() override {
        FSet.ReplaceItems(FBefore);
        return FBefore.empty() ? -1 : 0;
    }

private:
    std::vector<TWatermark> FBefore, FAfter;
};

// ---- the set ----

TWatermarkSet::TWatermarkSet(QObject* parent) : QObject(parent), FHistory(new QUndoStack(this)) {}

// FHistory is a child of the set, but it is deleted here, while the set's own members still exist,
// rather than afterwards by QObject's child cleanup.
TWatermarkSet::~TWatermarkSet() {
    // Neither the commands nor the history announce anything while the history goes.
    blockSignals(true);
    FHistory->blockSignals(true);
    delete FHistory;
}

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
    // to counts positions in the list after the removal, so it is the item's final place. For
    // example, A B C D with Move(0, 2) gives B C A D, and Move(2, 0) restores it.
    FItems.insert(FItems.begin() + to, std::move(moving));
    emit Moved(from, to);
    emit ListChanged();
}

void TWatermarkSet::Reset(std::vector<TWatermark> items) {
    // The history is cleared first because the old commands hold indexes and values of the list
    // being discarded.
    FHistory->clear();
    ReplaceItems(std::move(items));
}

void TWatermarkSet::ReplaceItems(std::vector<TWatermark> items) {
    FItems = std::move(items);
    emit WasReset();
    emit ListChanged();
}

int TWatermarkSet::Add(int index, const TWatermark& value, const QString& what) {
    auto* command = new TAddCommand(*this, index, value, what);
    // The index is read before push, which hands the command over to the stack.
    const int at = command->Index();
    FHistory->push(command);
    return at;
}

void TWatermarkSet::Delete(int index) {
    // TDeleteCommand's constructor reads At(index), which needs a valid index.
    if (index < 0 || index >= Count()) return;
    FHistory->push(new TDeleteCommand(*this, index, "Delete"));
}

void TWatermarkSet::Reorder(int from, int to) {
    if (from < 0 || from >= Count() || to < 0 || to >= Count() || from == to) return;
    FHistory->push(new TReorderCommand(*this, from, to, to < from ? "Move up" : "Move down"));
}

void TWatermarkSet::Edit(int index, const TWatermark& value, const QString& what, TEditKind kind) {
    if (index < 0 || index >= Count() || At(index) == value) return;
    // The current FMergeSession goes into the command. A BreakMerge since the last edit changes
    // that number, so mergeWith refuses to merge.
    FHistory->push(new TEditCommand(*this, index, At(index), value, what, kind, FMergeSession));
}

void TWatermarkSet::Commit(int index, const TWatermark& before, const QString& what) {
    if (index < 0 || index >= Count() || At(index) == before) return;
    // Its first redo sets the value the item has already.
    FHistory->push(new TEditCommand(*this, index, before, At(index), what, ekNone, FMergeSession));
}

void TWatermarkSet::Replace(std::vector<TWatermark> items, const QString& what) {
    FHistory->push(new TReplaceCommand(*this, std::move(items), what));
}

void TWatermarkSet::TransformAll(const std::function<void(TWatermark&)>& change) {
    // count() includes undone commands, so a later redo also brings back transformed values.
    // command() gives a const pointer, hence the const_cast.
    for (int i = 0; i < FHistory->count(); ++i)
        if (auto* command =
                dynamic_cast<TSetCommandBase*>(const_cast<QUndoCommand*>(FHistory->command(i))))
            command->Transform(change);
    // Each item goes through Set rather than one ReplaceItems call. That way views get ItemChanged
    // only for the items the change altered, instead of a WasReset.
    for (int i = 0; i < Count(); ++i) {
        TWatermark w = At(i);
        change(w);
        Set(i, w);
    }
}
