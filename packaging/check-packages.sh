#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the Debian packages of the build (cpack) and checks them: the files of each
# (dpkg-deb -c) and its conffiles, version, maintainer, description and dependencies,
# the symbols file of libkolvsys1 (dpkg-gensymbols -c4: a new or lost export fails),
# hardening-check on every ELF file, the SBOM of each (CycloneDX 1.5, validated against
# CycloneDX's schema by packaging/sbom/validate.mjs), and lintian (lintian.suppress: the
# exceptions, each of which must still be raised).
#   check-packages.sh BUILD_DIR SOURCE_DIR LIBDIR WITH_HOST
set -euo pipefail
build=$1 src=$2 libdir=$3 with_host=$4
out=$(mktemp -d "$build/package-check.XXXXXX")
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$out") >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail cpack; }

version=$(dpkg-parsechangelog -l "$src/packaging/changelog" -S Version)
[[ $version == *-* ]] || fail "changelog version $version has no Debian revision"
maintainer=$(sed -n 's/^KOLV_PACKAGE_MAINTAINER:[A-Z]*=//p' "$build/CMakeCache.txt")
doc=./usr/share/doc
# package: files it must hold
expect=(
  "libkolvsys1: ./usr/$libdir/libkolvsys.so.1 ./usr/$libdir/libkolvsys.so.1.0.0"
  "kolv-netctl: ./usr/sbin/kolv-netctl ./usr/libexec/kolvsys/udhcpc.script ./usr/libexec/kolvsys/dhclient6.script ./usr/lib/systemd/system/kolv-netboot.service ./etc/init.d/kolv-netboot ./etc/kolvnet.conf"
  "libkolvsys-dev: ./usr/$libdir/libkolvsys.so ./usr/include/kolv/kolv_webapi.h ./usr/include/kolv/kolv_sys.h ./usr/include/kolv/kolv_sys_status.h ./usr/$libdir/pkgconfig/kolvsys.pc ./usr/$libdir/cmake/kolvsys/kolvsys-config.cmake"
  "kolv-webapi-macclone: ./usr/$libdir/kolv-webapi/libwebapi-MacClone.so"
  "kolv-webapi-netstatus: ./usr/$libdir/kolv-webapi/libwebapi-NetworkStatus.so"
)
[ "$with_host" = ON ] && expect+=(
  "kolv-webapid: ./usr/sbin/kolv-webapid ./usr/bin/kolv-webapi ./usr/lib/systemd/system/kolv-webapid.service ./etc/init.d/kolv-webapid ./etc/default/kolv-webapid ./etc/kolv-webapid/"
  "kolv-webapi-www: ./usr/share/kolv-webapi/www/index.html ./usr/share/kolv-webapi/www/app.js"
)
debs=()
for line in "${expect[@]}"; do
  pkg=${line%%:*}
  deb=$(ls "$out/${pkg}_"*.deb 2>/dev/null) || fail "no package $pkg"
  debs+=("$deb")
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in ${line#*:} "$doc/$pkg/copyright" "$doc/$pkg/changelog.Debian.gz" "$doc/$pkg/sbom.cdx.json"; do
    grep -qxF "$f" <<<"$contents" || fail "$pkg lacks $f"
  done
  strays=$(grep -v -e '^\./usr/' -e '^\./etc/' -e '^\./$' <<<"$contents" || true)
  [ -z "$strays" ] || fail "$pkg installs outside /usr and /etc: $strays"
  echo "$pkg: $(grep -vc '/$' <<<"$contents") files, Depends: $(dpkg-deb -f "$deb" Depends)"
done
# Every other package is a module's (kolv_install_module): its .so in the module folder.
for deb in "$out"/*.deb; do
  [[ " ${debs[*]} " == *" $deb "* ]] && continue
  pkg=$(dpkg-deb -f "$deb" Package)
  [[ $pkg == kolv-webapi-* ]] || fail "unexpected package $pkg"
  dpkg-deb -c "$deb" | awk '{print $6}' | grep "^\./usr/$libdir/kolv-webapi/[^/]*\.so$" >/dev/null ||
    fail "$pkg holds no module"
  debs+=("$deb")
  echo "$pkg: a module, Depends: $(dpkg-deb -f "$deb" Depends)"
done

# Every file that the build installs is in a package (an install rule of a component no
# package makes would lose it); a program's manual page and completion go with it.
DESTDIR=$out/all cmake --install "$build" >/dev/null
packaged=$(for deb in "${debs[@]}"; do dpkg-deb -c "$deb" | awk '{print $6}'; done | sort -u)
unpackaged=$(cd "$out/all" && find . ! -type d | sort | comm -23 - <(echo "$packaged"))
[ -z "$unpackaged" ] || fail "installed but in no package: $unpackaged"
declare -A owner_of
for deb in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  while read -r f; do owner_of[${f##*/}]=$pkg; done < <(dpkg-deb -c "$deb" | awk '{print $6}' | grep -E '^\./usr/s?bin/[^/]+$' || true)
done
for deb in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  while read -r f; do
    prog=${f##*/}
    prog=${prog%%.[0-9]*}
    owner=${owner_of[$prog]:-}
    [ -z "$owner" ] || [ "$owner" = "$pkg" ] || fail "$pkg holds $f, $prog is in $owner"
  done < <(dpkg-deb -c "$deb" | awk '{print $6}' | grep -E '^\./usr/share/(man/man[0-9]/|bash-completion/completions/)[^/]+$' || true)
done

# Fields: the changelog's version, the configured maintainer, a synopsis of each package's
# own and a long description; every file in /etc a conffile, and only those.
synopses=()
for deb in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$pkg: Version $(dpkg-deb -f "$deb" Version), changelog $version"
  [ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] || fail "$pkg: Maintainer $(dpkg-deb -f "$deb" Maintainer), configured $maintainer"
  description=$(dpkg-deb -f "$deb" Description)
  [ "$(wc -l <<<"$description")" -ge 3 ] || fail "$pkg: no long description: $description"
  synopses+=("$(head -1 <<<"$description")")
  etc=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed -n 's|^\./etc/\(.*[^/]\)$|/etc/\1|p' | sort)
  conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - --wildcards '*conffiles' 2>/dev/null | sort || true)
  [ "$etc" = "$conffiles" ] || fail "$pkg: files in /etc: [$etc], conffiles: [$conffiles]"
done
dups=$(printf '%s\n' "${synopses[@]}" | sort | uniq -d)
[ -z "$dups" ] || fail "packages share the synopsis: $dups"
echo "fields: Version $version, Maintainer $maintainer, ${#synopses[@]} descriptions of their own"

# dpkg-shlibdeps found the libraries; the module needs the system library of this build,
# which needs kolv-netctl (its DHCP event script and switch watcher).
dpkg-deb -f "$out"/kolv-webapi-macclone_*.deb Depends | grep -q "libkolvsys1 (= $version)" || fail "module: no libkolvsys1"
dpkg-deb -f "$out"/kolv-webapi-macclone_*.deb Depends | grep -q 'libjsoncpp25' || fail "module: no libjsoncpp25"
dpkg-deb -f "$out"/libkolvsys1_*.deb Depends | grep -q 'libc6' || fail "libkolvsys1: no libc6"
dpkg-deb -f "$out"/libkolvsys1_*.deb Depends | grep -q "kolv-netctl (= $version)" || fail "libkolvsys1: no kolv-netctl"
[ "$with_host" = ON ] && { dpkg-deb -f "$out"/kolv-webapid_*.deb Depends | grep -q libmicrohttpd || fail "kolv-webapid: no libmicrohttpd"; }

for deb in "${debs[@]}"; do
  mkdir -p "$out/root/$(dpkg-deb -f "$deb" Package)"
  dpkg-deb -x "$deb" "$out/root/$(dpkg-deb -f "$deb" Package)"
done

# The symbols file lists exactly the library's exports (a new one needs its line).
mkdir -p "$out/symbols/debian"
printf 'Source: kolv\n\nPackage: libkolvsys1\nArchitecture: any\n' >"$out/symbols/debian/control"
dpkg-deb --ctrl-tarfile "$out"/libkolvsys1_*.deb | tar -xOf - ./symbols >"$out/symbols/symbols"
cmp -s "$out/symbols/symbols" "$src/packaging/libkolvsys1/symbols" || fail "libkolvsys1 carries no symbols file"
lib=$out/root/libkolvsys1/usr/$libdir/libkolvsys.so.1.0.0
(cd "$out/symbols" && dpkg-gensymbols -plibkolvsys1 -v"$version" -P"$out/root/libkolvsys1" -e"$lib" \
  -I"$src/packaging/libkolvsys1/symbols" -O/dev/null -c4) >"$out/symbols.log" 2>&1 ||
  { cat "$out/symbols.log"; fail "packaging/libkolvsys1/symbols does not match the library's exports"; }
echo "symbols: libkolvsys1's file lists its $(grep -c '@' "$src/packaging/libkolvsys1/symbols") exports"

# Hardening of every ELF file. Control-flow protection is checked by its instructions:
# the C library's start files of this Debian release carry no CET note, so no program
# linked here (Debian's own neither) has one for hardening-check to find.
elves=()
while IFS= read -r -d '' f; do
  head -c 4 "$f" | grep -q ELF && elves+=("$f")
done < <(find "$out/root" -type f -print0)
# libkolvsys, kolv-netctl, two modules; with the host kolv-webapid and kolv-webapi.
want=4
[ "$with_host" = ON ] && want=6
[ ${#elves[@]} -ge $want ] || fail "only ${#elves[@]} ELF files in the packages"
hard=$(hardening-check --nocfprotection "${elves[@]}" 2>&1) || { echo "$hard"; fail "hardening-check"; }
if [[ $(dpkg-architecture -qDEB_HOST_ARCH 2>/dev/null) == @(amd64|i386) && -z ${DEB_HOST_ARCH:-} ]]; then
  for f in "${elves[@]}"; do
    # The whole listing first: grep -q would end the pipe early (SIGPIPE, under pipefail).
    n=$(objdump -d "$f" | grep -c endbr || true)
    [ "$n" -gt 0 ] || fail "${f#"$out/root/"}: no -fcf-protection (endbr)"
  done
fi
echo "hardening-check: ${#elves[@]} ELF files: PIE, stack protector, fortify, RELRO, BIND_NOW"

# The SBOMs: valid CycloneDX 1.5, naming the package and each of its Depends at the
# version installed here.
validator=$src/packaging/sbom
[ -d "$validator/node_modules/@cyclonedx/cyclonedx-library" ] ||
  fail "no SBOM validator: run npm ci in packaging/sbom (scripts/test does)"
sboms=()
for deb in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  sbom=$out/root/$pkg/usr/share/doc/$pkg/sbom.cdx.json
  sboms+=("$sbom")
  # shellcheck disable=SC2016 # JavaScript, not shell
  node -e '
    const [file, pkg, version, arch, depends] = process.argv.slice(1);
    const bom = JSON.parse(require("fs").readFileSync(file, "utf8"));
    const main = bom.metadata.component;
    const purl = (n, v, a) => `pkg:deb/debian/${n}@${encodeURIComponent(v).replace(/%3A/g, ":")}?arch=${a}`;
    if (main.name !== pkg || main.version !== version || main.purl !== purl(pkg, version, arch))
      throw new Error(`${pkg}: the SBOM names ${main.purl}`);
    const have = new Map(bom.components.map((c) => [c.name, c]));
    for (const dep of depends.split(",").map((d) => d.trim().split(/[ :|(]/)[0]).filter(Boolean)) {
      const c = have.get(dep);
      if (!c) throw new Error(`${pkg}: the SBOM lacks its dependency ${dep}`);
      if (!c.purl.startsWith(`pkg:deb/debian/${dep}@`) || !c.version) throw new Error(`${pkg}: ${dep} is ${c.purl}`);
    }
    const refs = bom.dependencies.find((d) => d.ref === main["bom-ref"]).dependsOn;
    if (refs.length !== bom.components.length) throw new Error(`${pkg}: dependsOn and components differ`);
  ' "$sbom" "$pkg" "$version" "$(dpkg-deb -f "$deb" Architecture)" "$(dpkg-deb -f "$deb" Depends)" ||
    fail "$pkg: SBOM content"
  # Each dependency at the version dpkg has installed (those of this build at its own).
  while IFS=' ' read -r name dep_version dep_arch; do
    [ "$dep_version" = "$version" ] && [ -e "$out/root/$name" ] && continue
    installed=$(dpkg-query -W -f='${Version}' "$name:$dep_arch" 2>/dev/null || true)
    [ "$installed" = "$dep_version" ] || fail "$pkg: the SBOM has $name:$dep_arch $dep_version, dpkg ${installed:-none}"
  done < <(node -e '
    for (const c of JSON.parse(require("fs").readFileSync(process.argv[1])).components)
      console.log(c.name, c.version, c.purl.replace(/.*[?&]arch=/, ""));' "$sbom")
done
(cd "$validator" && node validate.mjs "${sboms[@]}") >"$out/sbom.log" 2>&1 || { cat "$out/sbom.log"; fail "SBOM schema"; }
echo "SBOMs: ${#sboms[@]} valid CycloneDX 1.5 documents with their Depends"

# lintian: nothing at warning or error level but the tags of lintian.suppress, and each of
# those still raised (a suppression no package needs any more goes).
rc=0
# lintian keeps temporary files of its own; they go with the check's folder.
lint=$(TMPDIR="$out" lintian --fail-on none "${debs[@]}" 2>&1) || rc=$?
[ "$rc" = 0 ] || { echo "$lint"; fail "lintian did not run"; }
lint=$(grep -v 'running with root privileges' <<<"$lint" || true)
allowed=$(grep -v -e '^#' -e '^$' "$src/packaging/lintian.suppress")
raised=$(sed -n 's/^[EW]: [^:]*: \([^ ]*\).*/\1/p' <<<"$lint" | sort -u)
unexpected=$(comm -23 <(echo "$raised") <(sort -u <<<"$allowed") | grep . || true)
[ -z "$unexpected" ] || { echo "$lint"; fail "lintian: $(tr '\n' ' ' <<<"$unexpected")"; }
stale=$(comm -13 <(echo "$raised") <(sort -u <<<"$allowed") | grep . || true)
[ -z "$stale" ] || fail "lintian.suppress lists $(tr '\n' ' ' <<<"$stale")which no package raises: remove it"
sed -n 's/^[EW]: /allowed: &/p' <<<"$lint"
rc=0
lint=$(TMPDIR="$out" lintian --fail-on error,warning --suppress-tags-from-file "$src/packaging/lintian.suppress" \
  "${debs[@]}" 2>&1) || rc=$?
[ "$rc" = 0 ] || { echo "$lint"; fail "lintian --fail-on error,warning"; }
echo "lintian: clean but for the exceptions in lintian.suppress ($(tr '\n' ' ' <<<"$allowed"))"
