#!/usr/bin/env python3
"""Fails when two source files of one library define the same file-local name
(anonymous namespace, namespace-scope static, macro). The libraries compile
in batches of several files (TS_UNITY), where such names clash, or worse,
become overloads of each other without a word. Libraries and their folders
come from cmake/layers.txt; the glue compiles file by file and is left out."""
import collections, os, re, sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

def strip(text):
    out=[]; i=0; n=len(text)
    while i<n:
        c=text[i]
        if text.startswith('//',i):
            j=text.find('\n',i); i=n if j<0 else j; continue
        if text.startswith('/*',i):
            j=text.find('*/',i+2); i=n if j<0 else j+2; out.append(' '); continue
        if c=='R' and text.startswith('R"',i):
            m=re.match(r'R"([^(]*)\(',text[i:])
            if m:
                end=')'+m.group(1)+'"'; j=text.find(end,i+m.end()); i=j+len(end); out.append('""'); continue
        if c in '"\'':
            if c=="'" and i>0 and (text[i-1].isalnum()) : # digit separator
                out.append(c); i+=1; continue
            j=i+1
            while j<n and text[j]!=c:
                if text[j]=='\\': j+=1
                j+=1
            out.append(c+c); i=j+1; continue
        if c=='#' and (i==0 or text[i-1]=='\n'):
            # preprocessor line (with continuations)
            j=i
            while True:
                k=text.find('\n',j)
                if k<0: k=n; break
                if text[k-1]=='\\': j=k+1; continue
                break
            line=text[i:k]
            m=re.match(r'#\s*define\s+(\w+)',line)
            if m: out.append('\x01MACRO %s\x01;'%m.group(1))
            i=k; continue
        out.append(c); i+=1
    return ''.join(out)

KW={'if','while','for','switch','return','sizeof','alignof','decltype','static_assert','operator','noexcept','throw','new','delete'}
def names(path):
    t=strip(open(path,encoding='utf-8',errors='replace').read())
    res=set(); stack=[]; stmt=''
    i=0
    def decl(s, local):
        s=s.strip()
        if not s: return
        m=re.match(r'\x01MACRO (\w+)\x01',s)
        if m: res.add(('macro', m.group(1))); return
        st=s.startswith('static ') or s.startswith('static\n')
        if not (local or st): return
        s=re.sub(r'\s+',' ',s)
        s=re.sub(r'^template ?<[^{;]*?> ?','',s)
        s=re.sub(r'\[\[[^\]]*\]\]','',s)
        s=re.sub(r'__attribute__ ?\(\(.*?\)\) ?','',s)
        m=re.match(r'(?:static |inline |constexpr |const |volatile |thread_local |extern )*(struct|class|union|enum(?: class| struct)?) (\w+)',s)
        if m and '(' not in s.split(m.group(2),1)[0]:
            res.add(('type',m.group(2))); return
        m=re.match(r'using (\w+) ?=',s)
        if m: res.add(('type',m.group(1))); return
        if s.startswith('using ') or s.startswith('namespace ') or s.startswith('friend '): return
        # first top-level '(' , '=' , '[' , '{'
        depth=0; j=0; cut=len(s)
        while j<len(s):
            ch=s[j]
            if ch=='<': depth+=1
            elif ch=='>': depth=max(0,depth-1)
            elif depth==0 and ch in '(=[{;,:' :
                if ch==':' and j+1<len(s) and s[j+1]==':': j+=2; continue
                if ch==':' and j>0 and s[j-1]==':': j+=1; continue
                cut=j; break
            j+=1
        head=s[:cut].rstrip()
        if 'operator' in head: return
        m=re.search(r'(~?\w+)$',head)
        if not m: return
        nm=m.group(1)
        if nm in KW or nm.isdigit(): return
        kind='func' if cut<len(s) and s[cut]=='(' else 'var'
        res.add((kind,nm))
    while i<len(t):
        c=t[i]
        if c=='\x01':
            j=t.find('\x01',i+1); decl(t[i:j+1], True); i=j+2; continue
        inner=all(k in('anon','ns','extern') for k in stack)
        local='anon' in stack
        if c=='{':
            if inner:
                s=stmt.strip()
                if re.fullmatch(r'(inline )?namespace',re.sub(r'\s+',' ',s)):
                    stack.append('anon'); stmt=''; i+=1; continue
                if re.fullmatch(r'(inline )?namespace [\w:]+( \[\[.*\]\])?',re.sub(r'\s+',' ',s)):
                    stack.append('ns'); stmt=''; i+=1; continue
                if re.fullmatch(r'extern "+C"+',re.sub(r'\s+',' ',s).replace('""','"C"')) or s.startswith('extern "'):
                    stack.append('extern'); stmt=''; i+=1; continue
                # struct body or function body or initializer
                if re.match(r'\s*(?:template ?<[^{;]*?> ?)?(?:static )?(?:struct|class|union|enum)\b',s) and '(' not in s and '=' not in s:
                    decl(s, local); stack.append('other'); stmt=''; i+=1; continue
                decl(s, local); stack.append('other'); stmt='#'; i+=1; continue
            stack.append('other'); i+=1; continue
        if c=='}':
            if stack: stack.pop()
            if all(k in('anon','ns','extern') for k in stack): stmt=''
            i+=1; continue
        if inner:
            if c==';':
                if stmt!='#': decl(stmt, local)
                stmt=''
            else:
                if stmt=='#': stmt=''
                stmt+=c
        i+=1
    return res


def main():
    libs = {}
    for line in open(os.path.join(root, "cmake", "layers.txt")):
        m = re.match(r"^([a-z_]+):\s*([^-#]*?)\s*(?:->.*)?$", line.strip())
        if m:
            libs[m.group(1)] = m.group(2).split()
    claimed = [d for dirs in libs.values() for d in dirs]
    fail = 0
    for lib, dirs in sorted(libs.items()):
        if lib == "glue":
            continue
        seen = collections.defaultdict(list)
        for d in dirs:
            for base, subdirs, files in os.walk(os.path.join(root, d)):
                rel = os.path.relpath(base, root)
                # A subfolder that another library claims, or the stub's own
                # Windows program, is not part of this library.
                if rel != d and (rel in claimed or rel.endswith("sfxstub/win")):
                    subdirs[:] = []
                    continue
                for f in sorted(files):
                    if f.endswith((".cpp", ".c")):
                        path = os.path.join(rel, f)
                        for kind, name in names(os.path.join(root, path)):
                            seen[name].append(path)
        for name, where in sorted(seen.items()):
            if len(where) > 1:
                print(f"file-local name '{name}' defined in several files of ts_{lib}: "
                      + " ".join(where))
                fail = 1
    return fail


if __name__ == "__main__":
    sys.exit(main())
