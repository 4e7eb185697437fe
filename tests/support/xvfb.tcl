# Graphical tests: a virtual X server (Xvfb) and reading its screenshots
# (xwd files).

# Starts a virtual X server on a free display; sets DISPLAY to it.
proc startXvfb {} {
    set ::xvfb [open "|Xvfb -displayfd 1 -screen 0 640x480x24 -nolisten tcp 2>/dev/null" r]
    if {[gets $::xvfb display] <= 0} {
        error "Xvfb did not start"
    }
    set ::env(DISPLAY) :$display
}

proc stopXvfb {} {
    exec kill [pid $::xvfb]
    catch {close $::xvfb}
    unset ::env(DISPLAY)
}

# An xwd screenshot (ZPixmap, 32 bits per pixel, as Xvfb's 24-bit screen
# gives): {width height bytesPerLine pixels redMask greenMask blueMask}.
proc readXwd {path} {
    set data [readFile $path binary]
    # The header's fields are big-endian 32-bit words, whatever the machine.
    binary scan $data Iu25 header
    lassign $header headerSize - format depth width height - byteOrder - - - bitsPerPixel \
        bytesPerLine - redMask greenMask blueMask - - colours
    if {$format != 2 || $bitsPerPixel != 32 || $byteOrder != 0} {
        error "unexpected xwd layout: format $format, $bitsPerPixel bits, byte order $byteOrder"
    }
    set pixels [string range $data [expr {$headerSize + 12 * $colours}] end]
    if {[string length $pixels] != $height * $bytesPerLine} {
        error "xwd data of [string length $pixels] bytes for $height lines of $bytesPerLine"
    }
    list $width $height $bytesPerLine $pixels $redMask $greenMask $blueMask
}

# The colour at x, y as {red green blue}, 0-255 each.
proc xwdPixel {image x y} {
    lassign $image width height bytesPerLine pixels
    binary scan $pixels @[expr {$y * $bytesPerLine + 4 * $x}]iu pixel
    set rgb {}
    foreach mask [lrange $image 4 6] {
        set shift 0
        while {!(($mask >> $shift) & 1)} {
            incr shift
        }
        lappend rgb [expr {($pixel & $mask) >> $shift}]
    }
    return $rgb
}

# The number of different pixel values on the screen.
proc xwdColourCount {image} {
    lassign $image width height bytesPerLine pixels
    binary scan $pixels iu* values
    llength [lsort -unique -integer $values]
}
