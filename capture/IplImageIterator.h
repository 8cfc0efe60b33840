#pragma once
// Walks the elements of an image region row by row, left to right, every
// channel of every pixel, stepping between rows by the row stride. Region
// arguments of 0 select the whole image. Used in lockstep by the per-pixel
// loops of motion detection:
//     for (IplImageIterator<int> it(image); !it; ++it) **it = 0;
// Hot loops take the region a row at a time instead (row(), rowElements(),
// nextRow()): the same elements in the same order, in runs the compiler can
// vectorise.

#include <opencv2/core/core_c.h>

namespace capture {

template <class Pel> class IplImageIterator {
public:
    explicit IplImageIterator(IplImage* image, int x = 0, int y = 0, int dx = 0, int dy = 0)
    {
        const int channels = image->nChannels;
        step_ = image->widthStep / static_cast<int>(sizeof(Pel));
        row_ = y > 0 ? y : 0;
        rowEnd_ = (dy > 0 && row_ + dy < image->height) ? row_ + dy : image->height;
        const int colStart = x > 0 ? x : 0;
        const int colEnd = (dx > 0 && colStart + dx < image->width) ? colStart + dx : image->width;
        first_ = colStart * channels;
        end_ = colEnd * channels;
        col_ = first_;
        line_ = reinterpret_cast<Pel*>(image->imageData) + static_cast<long>(row_) * step_;
    }

    // True while the current row lies inside the region.
    bool operator!() const noexcept { return row_ < rowEnd_; }

    IplImageIterator& operator++() noexcept
    {
        if (++col_ >= end_) {
            col_ = first_;
            ++row_;
            line_ += step_;
        }
        return *this;
    }

    Pel* operator*() const noexcept { return line_ + col_; }

    // The current row from the region's first column, its element count, and
    // a step to the next row's start.
    Pel* row() const noexcept { return line_ + first_; }
    int rowElements() const noexcept { return end_ - first_; }
    IplImageIterator& nextRow() noexcept
    {
        col_ = first_;
        ++row_;
        line_ += step_;
        return *this;
    }

private:
    Pel* line_ = nullptr;
    int step_ = 0;
    int row_ = 0;
    int rowEnd_ = 0;
    int col_ = 0;
    int first_ = 0;
    int end_ = 0;
};

} // namespace capture
