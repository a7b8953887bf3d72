// The watermark set of the main window as a document, apart from the widgets that show and
// edit it: an ordered list of TWatermark values with its history. Every change goes through
// Set, Insert, Remove, Move or Reset and is announced, so views follow it. A user's action is
// one command on the history (Add, Delete, Reorder, Edit, Commit, Replace), which undo and
// redo replay through the same steps. Main thread only.
#pragma once

#include "compose/Watermark.h"

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QUndoStack;

// What an edit changes. Consecutive edits of one kind of the same item merge into one command
// (a slider dragged, a key held) until the merge is broken; ekNone never merges.
enum TEditKind {
    ekNone = 0,
    ekX,
    ekY,
    ekNudge,
    ekOpacity,
    ekMargins,
    ekPeriod,
    ekFades,
    ekFont,
    ekSize,
    ekStyle,
    ekColor,
    ekBackground,
    ekOutline,
    ekShadow,
    ekImageSize
};

class TWatermarkSet : public QObject {
    Q_OBJECT
public:
    explicit TWatermarkSet(QObject* parent = nullptr);
    ~TWatermarkSet() override;

    int Count() const { return int(FItems.size()); }
    // Index must be valid.
    const TWatermark& At(int index) const { return FItems.at(size_t(index)); }
    const std::vector<TWatermark>& Items() const { return FItems; }

    // ---- steps without history: the commands' own, and a change shown while the user still
    // holds it (a drag, typing), committed as one command when it ends ----
    // Replaces item `index`; announces ItemChanged when the value differs.
    void Set(int index, const TWatermark& value);
    // Inserts before `index` (clamped; Count() appends); returns the new item's index.
    int Insert(int index, const TWatermark& value);
    void Remove(int index);
    // Moves item `from` to `to`; both must be valid.
    void Move(int from, int to);
    // Replaces every item; the history is cleared (a set read at start has none).
    void Reset(std::vector<TWatermark> items);

    // ---- the user's actions: one command each on the history ----
    QUndoStack& History() const { return *FHistory; }
    // Adds `value` before `index` (clamped); returns its index. `what` names the command.
    int Add(int index, const TWatermark& value, const QString& what);
    void Delete(int index);
    // Moves item `from` to `to`.
    void Reorder(int from, int to);
    // Item `index` becomes `value` (nothing when it is that already). An edit of a kind other
    // than ekNone merges into the command before it when that edited the same item's same
    // kind and no BreakMerge came between.
    void Edit(int index, const TWatermark& value, const QString& what, TEditKind kind = ekNone);
    // Item `index` was changed step by step from `before` to what it is now (Set while a drag
    // or typing went on): the whole change becomes one command.
    void Commit(int index, const TWatermark& before, const QString& what);
    // Every item replaced by `items` (a set opened from a file).
    void Replace(std::vector<TWatermark> items, const QString& what);
    // The next edit starts a command of its own.
    void BreakMerge() { ++FMergeSession; }
    // Applies `change` to every item and to every value the history holds (the same places
    // in the pixels of another video's frame). Items whose value changed are announced.
    void TransformAll(const std::function<void(TWatermark&)>& change);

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
    // An undo or a redo changed item `index` or brought it back: views show it selected.
    void Restored(int index);

private:
    friend class TReplaceCommand;
    // Reset without touching the history (the command that replaces the set).
    void ReplaceItems(std::vector<TWatermark> items);

    std::vector<TWatermark> FItems;
    QUndoStack* FHistory;
    int FMergeSession = 0;
};
