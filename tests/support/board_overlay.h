#pragma once
// An overlay with the caption boards it shows, fed as a run feeds them.

#include <QString>

#include "app/config.h"
#include "ui/caption_board.h"
#include "ui/overlay.h"

namespace norvale::test {

struct BoardOverlay {
    explicit BoardOverlay(const Settings& settings, CaptionTimingLog* timing = nullptr)
        : boards(settings), overlay(settings, boards, timing) {}

    // A caption in the caption language, and the partial text of every language.
    void add_line(const QString& source, const QString& translated) {
        boards.add(boards.caption_lang(), source, translated);
    }
    void set_partial(const QString& text) { boards.set_partial(text); }

    CaptionBoards boards;
    CaptionOverlay overlay;
};

}  // namespace norvale::test
