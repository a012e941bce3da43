// The archivable classes of this build of the picture model, by the names
// that appear in picture streams. One table, built once by explicit code
// (no registration from static constructors) and handed to every archive
// the model opens. It grows as the object, action and script classes are
// built; a stream naming a class it lacks fails to load as unknown.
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

// The model's table. Tests add their own test-only classes to it.
plat::ClassTable& ModelClassTable();
