import re, sys
lines=open('/work/shared/spec/piece-01.md',encoding='utf-8').read().split('\n')
start,end=int(sys.argv[1]),int(sys.argv[2])
text='\n'.join(lines[start-1:end])
keylist_line=[l for l in lines[start-1:end] if l.startswith('Keys of the')][0]
keys=re.findall(r'`([A-Za-z][\w.]*)`', keylist_line.split(':',1)[1].split('. Texts not quoted')[0])
found={}
for k in keys:
    base=k[:-4] if k.endswith('_one') else k[:-6] if k.endswith('_other') else k
    m=re.search(r'`'+re.escape(k)+r'` \("((?:[^"\n]|"(?=[^"]*"[^"]*"))*?)"(?: / "(.*?)")?\)', text)
    m2=re.search(r'`'+re.escape(base)+r'`,? \("(.*?)" / "(.*?)"\)', text)
    m3=re.search(r'`'+re.escape(k)+r'` "(.*?)"(?=[ ,.;)]|$)', text, re.M)
    if base!=k and m2:
        found[k]=m2.group(1) if k.endswith('_one') else m2.group(2)
    elif base!=k:
        m4=re.search(r'`'+re.escape(base)+r'` "(.*?)"', text)
        found[k]=m4.group(1) if m4 else None
    elif m3: found[k]=m3.group(1)
    else: found[k]=None
for k in keys: print(k+'\t'+str(found[k]))
print(len(keys),file=sys.stderr)
