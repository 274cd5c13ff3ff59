# makefont.tcl FONT.pcf[.gz] OUT.h FIRST-LAST...: the letters the picture
# draws, taken from an X11 bitmap font in the PCF format (a font of a Debian
# package) and written as a C++ table: for each character of the ranges
# that the font has, its Unicode number and its rows, the font's ascent and
# descent put in a box of the font's height. Run by the build with the
# host's tclsh, so a cross build (WebAssembly) takes the same table.
#
# The PCF format: a table of contents, then tables whose first word says
# their byte order and the padding of their bitmaps.
if {[llength $argv] < 3} {
    puts stderr "usage: makefont.tcl FONT.pcf\[.gz\] OUT.h FIRST-LAST..."
    exit 2
}
lassign $argv fontpath outpath
set ranges [lrange $argv 2 end]

set f [open $fontpath rb]
set data [read $f]
close $f
if {[string match *.gz $fontpath]} { set data [zlib gunzip $data] }
if {[string range $data 0 3] ne "\x01fcp"} {
    puts stderr "makefont.tcl: $fontpath: not a PCF font"
    exit 1
}

# Reading numbers at an offset, in a table's byte order.
proc int32 {at msb} {
    global data
    binary scan $data @${at}[expr {$msb ? "I" : "i"}] v
    return $v
}
proc int16 {at msb} {
    global data
    binary scan $data @${at}[expr {$msb ? "S" : "s"}] v
    return $v
}
proc uint16 {at msb} { return [expr {[int16 $at $msb] & 0xFFFF}] }
proc uint8 {at} {
    global data
    binary scan $data @${at}c v
    return [expr {$v & 0xFF}]
}

set count [int32 4 0]
array set tables {}
for {set i 0} {$i < $count} {incr i} {
    set at [expr {8 + 16 * $i}]
    set tables([int32 $at 0]) [int32 [expr {$at + 12}] 0]
}
foreach {type name} {2 accelerators 4 metrics 8 bitmaps 32 encodings} {
    if {![info exists tables($type)]} {
        puts stderr "makefont.tcl: $fontpath: no $name table"
        exit 1
    }
}
if {[info exists tables(256)]} { set accel $tables(256) } else { set accel $tables(2) }

# The font's ascent and descent (after the format and eight flag bytes).
set format [int32 $accel 0]
set msb [expr {($format >> 2) & 1}]
set ascent [int32 [expr {$accel + 12}] $msb]
set descent [int32 [expr {$accel + 16}] $msb]
set height [expr {$ascent + $descent}]

# The metrics of each glyph: left and right bearing, ascent, descent.
set at $tables(4)
set format [int32 $at 0]
set msb [expr {($format >> 2) & 1}]
set metrics {}
if {$format & 0x100} {
    set n [uint16 [expr {$at + 4}] $msb]
    for {set i 0} {$i < $n} {incr i} {
        set p [expr {$at + 6 + 5 * $i}]
        lappend metrics [list [expr {[uint8 $p] - 0x80}] [expr {[uint8 [expr {$p + 1}]] - 0x80}] \
            [expr {[uint8 [expr {$p + 3}]] - 0x80}] [expr {[uint8 [expr {$p + 4}]] - 0x80}]]
    }
} else {
    set n [int32 [expr {$at + 4}] $msb]
    for {set i 0} {$i < $n} {incr i} {
        set p [expr {$at + 8 + 12 * $i}]
        lappend metrics [list [int16 $p $msb] [int16 [expr {$p + 2}] $msb] [int16 [expr {$p + 6}] $msb] [int16 [expr {$p + 8}] $msb]]
    }
}

# The bitmaps: an offset for each glyph, rows padded to 1 << (format & 3)
# bytes, bit order by bit 3 of the format.
set at $tables(8)
set format [int32 $at 0]
set msb [expr {($format >> 2) & 1}]
set bitmsb [expr {($format >> 3) & 1}]
set pad [expr {1 << ($format & 3)}]
set n [int32 [expr {$at + 4}] $msb]
set offsets {}
for {set i 0} {$i < $n} {incr i} { lappend offsets [int32 [expr {$at + 8 + 4 * $i}] $msb] }
set bits [expr {$at + 8 + 4 * $n + 16}]
if {($format >> 4) & 3} {
    puts stderr "makefont.tcl: $fontpath: bitmaps in scan units wider than a byte are not read"
    exit 1
}

# The encodings: glyph index of each two-byte code, 0xFFFF none.
set at $tables(32)
set format [int32 $at 0]
set msb [expr {($format >> 2) & 1}]
set min2 [uint16 [expr {$at + 4}] $msb]
set max2 [uint16 [expr {$at + 6}] $msb]
set min1 [uint16 [expr {$at + 8}] $msb]
set max1 [uint16 [expr {$at + 10}] $msb]
proc glyphindex {code} {
    global min1 max1 min2 max2 at msb
    set b1 [expr {$code >> 8}]
    set b2 [expr {$code & 0xFF}]
    if {$b1 < $min1 || $b1 > $max1 || $b2 < $min2 || $b2 > $max2} { return -1 }
    set i [uint16 [expr {$at + 14 + 2 * (($b1 - $min1) * ($max2 - $min2 + 1) + $b2 - $min2)}] $msb]
    return [expr {$i == 0xFFFF ? -1 : $i}]
}

# One glyph as rows of the font's height; bit (width - 1 - x) is dot x.
set width 0
foreach m $metrics { lassign $m l r; if {$r > $width} { set width $r } }
if {$width > 8} {
    puts stderr "makefont.tcl: $fontpath: glyphs wider than 8 dots"
    exit 1
}
proc glyphrows {index} {
    global metrics offsets bits pad bitmsb ascent height width
    lassign [lindex $metrics $index] left right top bottom
    set w [expr {$right - $left}]
    set stride [expr {(($w + 7) / 8 + $pad - 1) / $pad * $pad}]
    set rows [lrepeat $height 0]
    set p [expr {$bits + [lindex $offsets $index]}]
    for {set y 0} {$y < $top + $bottom} {incr y} {
        set row [expr {$ascent - $top + $y}]
        if {$row < 0 || $row >= $height} continue
        set v 0
        for {set x 0} {$x < $w} {incr x} {
            set byte [uint8 [expr {$p + $y * $stride + $x / 8}]]
            set bit [expr {$bitmsb ? 7 - $x % 8 : $x % 8}]
            if {($byte >> $bit) & 1} {
                set dx [expr {$left + $x}]
                if {$dx >= 0 && $dx < $width} { set v [expr {$v | (1 << ($width - 1 - $dx))}] }
            }
        }
        lset rows $row $v
    }
    return $rows
}

set out "// Made by makefont.tcl from [file tail $fontpath]: do not edit.\n"
append out "#pragma once\n\n#include <cstdint>\n\nnamespace cept::font {\n\n"
append out "constexpr int WIDTH = $width;\nconstexpr int HEIGHT = $height;\n"
append out "struct Letter {\n    char32_t code;\n    std::uint8_t rows\[HEIGHT\];\n};\n"
append out "// In the order of their codes.\nconstexpr Letter LETTERS\[\] = {\n"
set found 0
foreach range $ranges {
    lassign [split $range -] first last
    for {set c [expr {$first}]} {$c <= $last} {incr c} {
        set i [glyphindex $c]
        if {$i < 0} continue
        append out [format "    {0x%04X, {%s}},\n" $c [join [glyphrows $i] ", "]]
        incr found
    }
}
append out "};\n\n}  // namespace cept::font\n"
if {$found == 0} {
    puts stderr "makefont.tcl: $fontpath: none of the characters"
    exit 1
}
set f [open $outpath.tmp wb]
puts -nonewline $f $out
close $f
file rename -force $outpath.tmp $outpath
