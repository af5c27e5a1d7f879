#pragma once
// The question the window asks the web process about a navigation, and its
// answer (the window's half, framework/gtk/frame_question.cpp, spells the
// same name).
//
// Question "brindlecove.frame-of": (address, is a redirect) as "(sb)".
// Answer of the same name: true when the load is for a frame inside the page,
// false when it is the page's own, as "b".
namespace bc::fw::gtk {
inline constexpr const char* kFrameOfMessage = "brindlecove.frame-of";
}
