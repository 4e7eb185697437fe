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
