import re, json, sys
lines=open('/work/shared/spec/piece-01.md',encoding='utf-8').read().split('\n')
parts={}
cur=None
for i,l in enumerate(lines):
    m=re.match(r'# Part (\d+\.\d+):',l)
    if m: cur=m.group(1); parts[cur]=[]
    if cur: parts[cur].append((i+1,l))
areas=sys.argv[1].split(',')
pl=sys.argv[2].split(',')
found={}
pat1=re.compile(r'^- `([A-Za-z0-9_.]+)`: "(.*)"\s*$')
pat2=re.compile(r'^\| `([A-Za-z0-9_.]+)` \| "(.*?)" \|')
for p in pl:
    for n,l in parts[p]:
        for pat in (pat1,pat2):
            m=pat.match(l)
            if m and m.group(1).split('.')[0] in areas:
                k,v=m.group(1),m.group(2)
                if k in found and found[k][0]!=v: print('CONFLICT',k,found[k],v,file=sys.stderr)
                found.setdefault(k,(v,p,n))
for k,(v,p,n) in found.items(): print(f'{p}:{n}\t{k}\t{v}')
cnt={}
for k in found: cnt[k.split('.')[0]]=cnt.get(k.split('.')[0],0)+1
print(cnt,file=sys.stderr)
