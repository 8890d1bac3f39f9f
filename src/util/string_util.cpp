/*
 * Parses decimal numbers and CPU lists strictly, trims whitespace and escapes control characters,
 * keeping no state between calls. Both parsing paths share one digit check and one
 * overflow-checked conversion: the number parsers reach them through ParseBounded, list items
 * through InsertItem, whose messages name the text that failed. Malformed text ends in
 * std::invalid_argument and a number too large in std::out_of_range, so a caller can tell the two
 * apart.
 */
#include "util/string_util.h"

#include <limits>
#include <stdexcept>

namespace orv::common {
namespace {

const char* const WHITESPACE = " \t\n\r\f\v";

// Accepts ASCII digits only, so a sign, a space or "0x" is refused. DigitsToUint64 subtracts '0'
// unchecked and relies on this test having passed.
bool IsAllDigits(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// False when the digits do not fit 64 bits.
bool DigitsToUint64(const std::string& digits, uint64_t& value) {
    value = 0;
    for (char c : digits) {
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, which could otherwise wrap. For 18446744073709551616
        // the last digit 6 gives the bound 1844674407370955160, one below the value so far, so it
        // is refused; a last digit of 5 still fits.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

uint64_t ParseBounded(const char* text, uint64_t limit) {
    if (text == nullptr) {
        throw std::invalid_argument("Input string is nullptr");
    }
    std::string copy(text);
    if (copy.empty()) {
        throw std::invalid_argument("Input string is empty");
    }
    if (!IsAllDigits(copy)) {
        throw std::invalid_argument("Input string contains non-digit characters");
    }
    uint64_t value = 0;
    // The limit itself is allowed. On overflow the value holds only the leading digits, so the
    // conversion's result must be tested first.
    if (!DigitsToUint64(copy, value) || value > limit) {
        throw std::out_of_range("Out of range: " + copy);
    }
    return value;
}

enum class PieceResult { OK, NOT_A_NUMBER, OUT_OF_RANGE };

// Sets the value only on OK; the caller turns the other results into exceptions with its own
// wording.
PieceResult ReadUint16Piece(const std::string& piece, uint32_t& value) {
    if (!IsAllDigits(piece)) {
        return PieceResult::NOT_A_NUMBER;
    }
    uint64_t wide = 0;
    if (!DigitsToUint64(piece, wide) || wide > std::numeric_limits<uint16_t>::max()) {
        return PieceResult::OUT_OF_RANGE;
    }
    value = static_cast<uint32_t>(wide);
    return PieceResult::OK;
}

uint32_t ReadRangePiece(const std::string& piece, const char* invalidText, const char* rangeText) {
    uint32_t value = 0;
    switch (ReadUint16Piece(piece, value)) {
        case PieceResult::NOT_A_NUMBER:
            throw std::invalid_argument(invalidText + piece);
        case PieceResult::OUT_OF_RANGE:
            throw std::out_of_range(rangeText + piece);
        case PieceResult::OK:
            break;
    }
    return value;
}

void InsertItem(const std::string& item, std::set<uint16_t>& result) {
    // Only the first dash splits: "1-2-3" leaves "2-3" as the end, and "-5" an empty start, and
    // both are refused as not a number.
    size_t dash = item.find('-');
    if (dash == std::string::npos) {
        uint32_t value = ReadRangePiece(
            item, "Invalid argument in single value: ", "Value out of range for uint16_t in single value: ");
        result.insert(static_cast<uint16_t>(value));
        return;
    }
    uint32_t start =
        ReadRangePiece(StringUtil::Trim(item.substr(0, dash)),
                       "Invalid argument in range start: ", "Start value out of range for uint16_t in range: ");
    uint32_t end = ReadRangePiece(StringUtil::Trim(item.substr(dash + 1)),
                                  "Invalid argument in range end: ", "End value out of range for uint16_t in range: ");
    if (end < start) {
        throw std::invalid_argument("Start value is greater than end value in range: " + item);
    }
    // The counter must be wider than 16 bits: with an end of 65535 a uint16_t would wrap to 0 and
    // the loop would never finish.
    for (uint32_t value = start; value <= end; ++value) {
        result.insert(static_cast<uint16_t>(value));
    }
}

}  // namespace

std::string StringUtil::Trim(const std::string& text) {
    size_t first = text.find_first_not_of(WHITESPACE);
    if (first == std::string::npos) {
        return "";
    }
    size_t last = text.find_last_not_of(WHITESPACE);
    return text.substr(first, last - first + 1);
}

pid_t StringUtil::StringToPidt(const char* text) {
    // Bounded by the signed 32-bit maximum, so the cast cannot turn a large number into a negative
    // pid.
    return static_cast<pid_t>(ParseBounded(text, std::numeric_limits<int32_t>::max()));
}

uint16_t StringUtil::StringToUint16(const char* text) {
    return static_cast<uint16_t>(ParseBounded(text, std::numeric_limits<uint16_t>::max()));
}

uint32_t StringUtil::StringToUint32(const char* text) {
    return static_cast<uint32_t>(ParseBounded(text, std::numeric_limits<uint32_t>::max()));
}

std::string StringUtil::EscapeControlChars(const std::string& text) {
    static const char* const HEX = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative, fail the test below and
        // index HEX out of bounds.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
            continue;
        }
        out += "\\x";
        out += HEX[byte >> 4];
        out += HEX[byte & 0x0f];
    }
    return out;
}

std::set<uint16_t> StringUtil::ParseStringRange(const std::string& text) {
    std::set<uint16_t> result;
    size_t begin = 0;
    // Equality is let in for text ending in a comma: the last item is then empty and skipped.
    // "0-1,,6-8" gives 0, 1, 6, 7 and 8, and empty text an empty set.
    while (begin <= text.size()) {
        size_t comma = text.find(',', begin);
        size_t end = comma == std::string::npos ? text.size() : comma;
        std::string item = Trim(text.substr(begin, end - begin));
        if (!item.empty()) {
            InsertItem(item, result);
        }
        if (comma == std::string::npos) {
            break;
        }
        begin = comma + 1;
    }
    return result;
}

}  // namespace orv::common
