#pragma once

// A rectangle in normalised image coordinates: fractions of the image's width and
// height, origin at the lower-left corner, y upward; x, y is the lower-left corner.
struct NormalizedRect
{
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    friend bool operator==(const NormalizedRect &, const NormalizedRect &) = default;
};
