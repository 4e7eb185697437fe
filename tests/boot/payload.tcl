# Building kit executables for tests: the runtime, a payload database made
# with mk:: commands, the payload marker, and optional trailing bytes.

load {} Mk4tcl

# The marker, put together from the tag and the template the way the
# runtime does it, so that no file holds it in one piece.
proc payloadMarker {} {
    set template [string repeat X 16]mFC3acAOJrQinu5aEHu0uH7N5XSQ3Z14
    return [string replace $template 0 15 kestrel-lzma-4.0]
}

# Writes a payload database to dbfile. files is a list of rows of dirs!0's
# files view, each a dict of property values; layout is that view's layout.
proc makeDatabase {dbfile files {layout {name size:I date:I contents:B}}} {
    file delete $dbfile
    mk::file open pdb $dbfile
    mk::view layout pdb.dirs [list name parent:I [list files $layout]]
    mk::row append pdb.dirs name <root> parent -1
    foreach row $files {
        mk::row append pdb.dirs!0.files {*}$row
    }
    mk::file close pdb
}

# A boot.tcl row, stored compressed when compress is true.
proc bootRow {script {compress 0}} {
    set data [encoding convertto utf-8 $script]
    set contents [expr {$compress ? [zlib compress $data] : $data}]
    return [list name boot.tcl size [string length $data] contents $contents]
}

# Writes runtime + database + marker + trailer to kit, executable.
proc makeKit {kit files args} {
    set trailer ""
    set layout {name size:I date:I contents:B}
    foreach {option value} $args {
        switch -- $option {
            -trailer { set trailer $value }
            -layout { set layout $value }
        }
    }
    set db $kit.db
    makeDatabase $db $files $layout
    set out [open $kit w]
    fconfigure $out -translation binary
    foreach part [list [file join $::build varnex] $db] {
        set in [open $part rb]
        fcopy $in $out
        close $in
    }
    puts -nonewline $out [payloadMarker]$trailer
    close $out
    file delete $db
    file attributes $kit -permissions 0755
    return $kit
}

# The layout text of a view as the database stores it (and row 0's sum
# covers it), from mk::view layout's list.
proc layoutText {layout} {
    set parts {}
    foreach field $layout {
        if {[llength $field] == 2} {
            lappend parts "[lindex $field 0]\[[layoutText [lindex $field 1]]\]"
        } elseif {[string first : $field] < 0} {
            lappend parts $field:S
        } else {
            lappend parts $field
        }
    }
    return [join $parts ,]
}

# The CRC-32 a kit stores for a row: of a kind letter, then each number as
# 8 bytes (least significant first) and each name after its length.
proc rowSum {kind args} {
    set bytes $kind
    foreach {type value} $args {
        if {$type eq "text"} {
            set value [encoding convertto utf-8 $value]
            append bytes [binary format w [string length $value]] $value
        } else {
            append bytes [binary format w $value]
        }
    }
    # Stored in a signed 32-bit column.
    set sum [expr {[zlib crc32 $bytes] & 0xffffffff}]
    expr {$sum >= 0x80000000 ? $sum - 0x100000000 : $sum}
}

# Gives every row of the payload database open as tag the sum that matches
# its fields, as varnex-wrap would have written it: for kits changed on
# purpose, so that what is tested is not the sums.
proc sealRows {tag} {
    set count [mk::view size $tag.dirs]
    for {set r 0} {$r < $count} {incr r} {
        set d [mk::get $tag.dirs!$r name parent date mode]
        set fields [list num $r num $count text [lindex $d 0] num [lindex $d 1] num [lindex $d 2] num [lindex $d 3]]
        if {$r == 0} { lappend fields text [layoutText [mk::view layout $tag.dirs]] }
        mk::set $tag.dirs!$r sum [rowSum d {*}$fields]
        set files [mk::view size $tag.dirs!$r.files]
        for {set f 0} {$f < $files} {incr f} {
            lassign [mk::get $tag.dirs!$r.files!$f name size date mode crc] name size date mode crc
            mk::set $tag.dirs!$r.files!$f sum [rowSum f num $r num $f num $files text $name \
                num $size num $date num $mode num [expr {$crc & 0xffffffff}]]
        }
    }
}
