// The archivable classes of pictures, by the names that appear in picture
// streams. The table is built by explicit code (no registration from each
// class's own static constructor) from two parts: the document's classes
// (picture, layer, the drawing-object base, the shapes, the actions) and the
// run time's (window controls, ActiveX, plug-ins), which the run time adds
// when it is linked (graphics/model/runtime_setup). A stream naming a class
// the table lacks fails to load as unknown.
#pragma once

#include "platform/core/archive.h"

// Kinds of class: each read of an object names the kinds it accepts, so a
// layer where a drawing object belongs (or the reverse) is refused before
// it is created.
inline constexpr plat::ClassKinds kClassLayer = 1;
inline constexpr plat::ClassKinds kClassDrawObj = 2;
inline constexpr plat::ClassKinds kClassAction = 4;
// Classes always stored inline, never read by reference.
inline constexpr plat::ClassKinds kClassInline = 8;

// The document's classes added to a table.
void AddDocumentClasses(plat::ClassTable& table);

// The table pictures load and store with unless handed another: the
// document's classes and whatever was added since (the run time's classes,
// tests' own test-only classes).
plat::ClassTable& ModelClassTable();
