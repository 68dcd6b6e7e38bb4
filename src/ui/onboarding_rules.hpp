#pragma once
// The decisions of the onboarding screens that need no drawing: the code field's filter, the strength of a
// new master password and when a screen submits.
#include <cstddef>
#include <string>
#include <string_view>

namespace brenlow {

// The code field holds at most this many characters as typed or pasted, and at most this many digits.
inline constexpr std::size_t code_field_capacity = 12;
inline constexpr std::size_t code_digits = 6;

// The first `count` characters (UTF-8 sequences; an invalid byte counts as one) of the text.
[[nodiscard]] std::string first_characters(std::string_view text, std::size_t count);

// The code as the boxes show it: only the ASCII digits "0"-"9" (digits of other scripts are dropped too),
// cut to the first six.
[[nodiscard]] std::string filter_code_input(std::string_view text);

// Exactly six ASCII digits.
[[nodiscard]] bool code_complete(std::string_view code);

// The sign-in address test: an at sign anywhere (the worker validates the rest).
[[nodiscard]] bool email_looks_valid(std::string_view email);

// The recovery key can be sent: something but white space was typed.
[[nodiscard]] bool recovery_key_ready(std::string_view key);

// Which palette colour the strength bar takes.
enum class StrengthTone { Danger, Accent, Success };

// The strength meter of a new master password.
struct PasswordStrength {
    float fill = 0.0f;        // 0 to 1
    std::string_view label;   // "Curta demais", "Razoável", "Boa" or "Forte"
    StrengthTone tone = StrengthTone::Danger;
};

// Judges a password by its length in characters and four classes (a lower-case letter, an upper-case
// letter, an ASCII digit, a character that is neither alphabetic nor numeric): fewer than 10 characters
// is "Curta demais" (fill 0.3 x n / 10); 16 or more with three classes "Forte" (1.0); at most 11 with at
// most two classes "Razoável" (0.45); anything else "Boa" (0.7). The tone follows the fill: below 0.4
// danger, below 0.8 accent, else success.
[[nodiscard]] PasswordStrength password_strength(std::string_view password);

// "Criar cofre" may be used: at least 10 characters and a confirmation equal byte for byte.
[[nodiscard]] bool create_password_ready(std::string_view password, std::string_view confirm);

// The keyboard path of a field that submits on Enter: the field lost the keyboard focus this frame, Enter
// was pressed this frame, the form is ready and the worker is idle.
[[nodiscard]] bool enter_submits(bool lost_focus, bool enter_pressed, bool ready, bool busy);

// Whether the code screen submits this frame without its button: the code is complete, the worker is idle,
// and either the field took a keystroke this frame or it has the focus and Enter was pressed.
[[nodiscard]] bool code_submits(bool complete, bool busy, bool field_edited, bool focused, bool enter_pressed);

}  // namespace brenlow
