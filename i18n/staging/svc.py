import re
lines=open('/work/shared/spec/piece-01.md',encoding='utf-8').read().split('\n')
seg='\n'.join(lines[6020:6045])
keys=[]
for m in re.finditer(r'^- `services(?:\.(\w+))?` \((\d+)\): (.*)\.$', seg, re.M):
    grp,n,rest=m.group(1),int(m.group(2)),m.group(3)
    leaves=[x.strip() for x in rest.split(',')]
    assert len(leaves)==n,(grp,n,len(leaves))
    for l in leaves: keys.append('services.'+(grp+'.' if grp else '')+l)
print(len(keys))
text='\n'.join(lines[5358:6108])
out=[]
for k in keys:
    base=k[:-4] if k.endswith('_one') else k[:-6] if k.endswith('_other') else k
    cands=[]
    for pat in [r'`'+re.escape(k)+r'`[:]? "(.*?)"(?=[ ,.;):]|$)', r'\| `'+re.escape(k)+r'` \| "(.*?)" \|', r'`'+re.escape(k)+r'`\s*\|\s*"(.*?)"']:
        cands+=re.findall(pat,text,re.M)
    if base!=k:
        m=re.search(r'`'+re.escape(base)+r'` \("(.*?)" / "(.*?)"\)',text)
        if m: cands=[m.group(1) if k.endswith('_one') else m.group(2)]
    u=list(dict.fromkeys(cands))
    out.append((k,u))
with open('services.tsv','w') as f:
    for k,u in out: f.write(k+'\t'+(' ||| '.join(u) if u else 'MISSING')+'\n')
