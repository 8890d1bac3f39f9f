#ifndef ORV_CLI_FRAMEWORK_ORV_CLI_WORD_WRAP_H
#define ORV_CLI_FRAMEWORK_ORV_CLI_WORD_WRAP_H

#include <cstddef>

namespace orv::cli::framework {

// The word wrap streams its output piece by piece and allocates nothing, so the
// time-out handler can lay out its message with the same rules as every other text.

inline bool IsWordSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// Blanks that take a line of this length to the next multiple of 4 (4 on an empty line).
inline size_t HandleTab(size_t lineLength) {
    return 4 - lineLength % 4;
}

// A word that does not fit after the line's content starts the next line; on an
// empty line it stands alone however long it is.
template <typename Emit>
void AddWordToLine(size_t& lineLength, const char* word, size_t wordLength, size_t width, Emit& emit) {
    if (lineLength == 0) {
        emit(word, wordLength);
        lineLength = wordLength;
        return;
    }
    if (lineLength + 1 + wordLength > width) {
        emit("\n", 1);
        emit(word, wordLength);
        lineLength = wordLength;
        return;
    }
    emit(" ", 1);
    emit(word, wordLength);
    lineLength += 1 + wordLength;
}

// Lays the text out at the width: blanks only separate words, a tab pads to the next
// multiple of 4, a line feed ends the line; a pending line gets its line feed at the end.
template <typename Emit>
void WrapWords(const char* text, size_t length, size_t width, Emit& emit) {
    static const char BLANKS[] = "    ";
    size_t lineLength = 0;
    size_t i = 0;
    while (i < length) {
        char c = text[i];
        if (c == '\n') {
            emit("\n", 1);
            lineLength = 0;
            ++i;
            continue;
        }
        if (c == '\t') {
            size_t blanks = HandleTab(lineLength);
            emit(BLANKS, blanks);
            lineLength += blanks;
            ++i;
            continue;
        }
        if (c == ' ') {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < length && !IsWordSeparator(text[end])) {
            ++end;
        }
        AddWordToLine(lineLength, text + i, end - i, width, emit);
        i = end;
    }
    if (lineLength != 0) {
        emit("\n", 1);
    }
}

}  // namespace orv::cli::framework

#endif
